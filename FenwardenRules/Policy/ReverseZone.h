#pragma once

// The address a reverse-lookup name (under in-addr.arpa or ip6.arpa) stands
// for, as far as its labels give it.

#include <optional>
#include <string>
#include <string_view>

namespace fenwarden::ReverseZone {

struct NamedAddress {
    std::string address;  // address text, missing parts filled with zeros
    bool complete = false;  // all 4 numbers or all 32 hex digits were there
};

// Nothing for a name outside both zones, and for an ip6.arpa name whose
// digits do not make an IPv6 address.
std::optional<NamedAddress> namedAddress(std::string_view name);

}  // namespace fenwarden::ReverseZone
