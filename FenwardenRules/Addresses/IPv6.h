#pragma once

// IPv6 addresses as 16 bytes in network order, read and written in the text
// forms of the system's own conversions (inet_pton and inet_ntop) so that
// every part of the program agrees on them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Data/Bytes.h"

namespace fenwarden::IPv6 {

using Address = std::array<uint8_t, 16>;

// Exactly the texts inet_pton(AF_INET6) accepts: groups of one to four hex
// digits, one "::" at most, and optionally a dotted quad (without leading
// zeros) for the last 32 bits. Text with a zone suffix ("fe80::1%eth0") or a
// bare dotted quad is not IPv6.
std::optional<Address> parse(std::string_view text);

// inet_ntop(AF_INET6): the compressed lower-case form. Only the first 16
// bytes are used and missing bytes count as zero.
std::string string(platform::ByteSpan bytes);

// The dotted text of the IPv4 address inside IPv4-mapped text
// (::ffff:a.b.c.d); nothing for any other text.
std::optional<std::string> mapped(std::string_view text);

// Loopback (::1), link-local (fe80::/10), unique local (fc00::/7) or
// multicast (ff00::/8). The unspecified address is not local.
bool isLocal(const Address& address);

}  // namespace fenwarden::IPv6
