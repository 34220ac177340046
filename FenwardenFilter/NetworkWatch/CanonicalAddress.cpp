/*
 * Brings address text into one spelling, so that addresses from different sources can be compared
 * as plain strings.
 */
#include "FenwardenFilter/NetworkWatch/CanonicalAddress.h"

#include <arpa/inet.h>

#include "Platform/Network/AddressText.h"

namespace fenwarden {

std::optional<std::string> canonicalAddress(std::string_view text) {
    // Without a "%", find gives npos and the whole text is kept.
    const std::string address(text.substr(0, text.find('%')));
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return platform::addressText(AF_INET, &v4);
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) return platform::addressText(AF_INET6, &v6);
    return std::nullopt;
}

}  // namespace fenwarden
