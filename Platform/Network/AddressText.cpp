#include "Platform/Network/AddressText.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdint>

namespace platform {

namespace {

// Each byte gets a slot of its own, three digits wide, so every write has a
// bound the compiler can check too: four slots and three dots fit the 15
// characters of "255.255.255.255".
std::string dotted(const uint8_t* bytes) {
    constexpr size_t byteDigits = 3;
    char text[INET_ADDRSTRLEN];
    char* end = text;
    for (int index = 0; index < 4; ++index) {
        if (index > 0) *end++ = '.';
        end = std::to_chars(end, end + byteDigits, bytes[index]).ptr;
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
