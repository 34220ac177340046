#include "FenwardenRules/Addresses/IPv6.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "FenwardenRules/Addresses/IPv4.h"

namespace fenwarden::IPv6 {

namespace {

// Longer than any text inet_pton accepts ("0000:…:255.255.255.255" is 45).
constexpr size_t longestText = 63;

}  // namespace

std::optional<Address> parse(std::string_view text) {
    // inet_pton reads a C string: an embedded NUL would cut the text short
    // and let a prefix of it pass for the whole.
    if (text.size() > longestText || text.find('\0') != std::string_view::npos) return std::nullopt;
    char terminated[longestText + 1];
    std::memcpy(terminated, text.data(), text.size());
    terminated[text.size()] = '\0';
    Address address;
    if (inet_pton(AF_INET6, terminated, address.data()) != 1) return std::nullopt;
    return address;
}

std::string string(platform::ByteSpan bytes) {
    Address address{};
    std::copy_n(bytes.begin(), std::min(bytes.size(), address.size()), address.begin());
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, address.data(), text, sizeof text) == nullptr) return "::";
    return text;
}

std::optional<std::string> mapped(std::string_view text) {
    if (text.find(':') == std::string_view::npos || text.find('.') == std::string_view::npos) {
        return std::nullopt;
    }
    auto address = parse(text);
    if (!address) return std::nullopt;
    const auto& bytes = *address;
    bool mappedPrefix = std::all_of(bytes.begin(), bytes.begin() + 10, [](uint8_t b) { return b == 0; }) &&
                        bytes[10] == 0xff && bytes[11] == 0xff;
    if (!mappedPrefix) return std::nullopt;
    return IPv4::string(platform::readBigEndian32(&bytes[12]));
}

bool isLocal(const Address& address) {
    static constexpr Address loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (address == loopback) return true;
    if (address[0] == 0xfe) return (address[1] & 0xc0) == 0x80;
    return (address[0] & 0xfe) == 0xfc || address[0] == 0xff;
}

}  // namespace fenwarden::IPv6
