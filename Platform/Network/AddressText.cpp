#include "Platform/Network/AddressText.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdint>

namespace platform {

namespace {

std::string dotted(const uint8_t* bytes) {
    char text[INET_ADDRSTRLEN];
    char* end = text;
    for (int index = 0; index < 4; ++index) {
        if (index > 0) *end++ = '.';
        end = std::to_chars(end, text + sizeof text, bytes[index]).ptr;
    }
    return std::string(text, end);
}

}  // namespace

std::string addressText(int family, const void* bytes) {
    if (family == AF_INET) return dotted(static_cast<const uint8_t*>(bytes));
    char text[INET6_ADDRSTRLEN];
    if (family != AF_INET6 || !inet_ntop(family, bytes, text, sizeof text)) return {};
    return text;
}

}  // namespace platform
