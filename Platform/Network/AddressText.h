#pragma once

#include <string>

namespace platform {

// The text of a network-order IPv4 (AF_INET, 4 bytes) or IPv6 (AF_INET6, 16
// bytes) address, as inet_ntop writes it; empty for another family. Every
// new flow names its two ends, so IPv4 is written without printf.
std::string addressText(int family, const void* bytes);

}  // namespace platform
