#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fenwarden {

// The canonical text of an IPv4 or IPv6 address, without a zone ("%eth0");
// none when the text is no address.
std::optional<std::string> canonicalAddress(std::string_view text);

}  // namespace fenwarden
