#include "FenwardenFilter/NetworkWatch/CanonicalAddress.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdint>

namespace fenwarden {

namespace {

// The C library writes an IPv4 address through printf; every new flow
// formats two or three.
std::string dotted(in_addr address) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&address.s_addr);
    char text[INET_ADDRSTRLEN];
    char* end = text;
    for (int index = 0; index < 4; ++index) {
        if (index > 0) *end++ = '.';
        end = std::to_chars(end, text + sizeof text, bytes[index]).ptr;
    }
    return std::string(text, end);
}

}  // namespace

std::optional<std::string> canonicalAddress(std::string_view text) {
    const std::string address(text.substr(0, text.find('%')));
    char canonical[INET6_ADDRSTRLEN] = {};
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return dotted(v4);
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        return std::string(inet_ntop(AF_INET6, &v6, canonical, sizeof canonical));
    }
    return std::nullopt;
}

}  // namespace fenwarden
