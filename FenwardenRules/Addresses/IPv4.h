#pragma once

// IPv4 addresses as 32-bit values whose most significant byte is the first
// number of the dotted text (10.1.2.3 holds 10 in the top byte).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fenwarden::IPv4 {

// Strict dotted quad: four groups of one to three decimal digits, each below
// 256, leading zeros read as decimal. Nothing else (no signs, spaces,
// hexadecimal, short forms or zone suffixes) is an address.
std::optional<uint32_t> parse(std::string_view text);

// Decimal bytes without leading zeros, most significant first.
std::string string(uint32_t address);

// Private, loopback, link-local, shared, multicast, broadcast and "this
// network" addresses: the ones that never leave the machine's own networks.
bool isLocal(uint32_t address);

}  // namespace fenwarden::IPv4
