#include "FenwardenRules/Addresses/IPv6.h"

#include <arpa/inet.h>

#include <algorithm>

#include "FenwardenRules/Addresses/IPv4.h"

namespace fenwarden::IPv6 {

namespace {

// The language inet_pton(AF_INET6) accepts, read here without it: the C
// library's reader costs about 200 ns on an address it has not seen before, a
// mispredicted branch at nearly every character, and every new flow to an
// IPv6 address and every address test of a site list reads one. The hex
// groups are read without branching on the characters.

// "0000:0000:0000:0000:0000:0000:255.255.255.255" is the longest text.
constexpr size_t longestText = 45;

constexpr uint8_t colonClass = 16;
constexpr uint8_t otherClass = 32;

// Hex digits read as their value, ":" as colonClass, all else as otherClass.
constexpr std::array<uint8_t, 256> characterClasses = [] {
    std::array<uint8_t, 256> classes{};
    for (auto& value : classes) value = otherClass;
    for (int c = '0'; c <= '9'; ++c) classes[size_t(c)] = uint8_t(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) classes[size_t(c)] = uint8_t(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) classes[size_t(c)] = uint8_t(c - 'A' + 10);
    classes[size_t(':')] = colonClass;
    return classes;
}();

struct Groups {
    // Room for every group a text of longestText characters can hold.
    uint16_t words[24] = {};
    int count = 0;
    int gap = -1;  // the number of groups before "::", if any
};

// Groups of one to four hex digits separated by ":", with one "::" at most;
// a single ":" may end the text only when a dotted quad follows it.
bool readGroups(std::string_view text, bool quadFollows, Groups& groups) {
    uint32_t value = 0;
    int digits = 0, gaps = 0;
    bool previousColon = false, bad = false;
    for (char c : text) {
        uint8_t type = characterClasses[uint8_t(c)];
        bool hex = type < colonClass, colon = type == colonClass;
        bad |= type == otherClass;
        groups.words[groups.count] = uint16_t(value);
        groups.count += colon & (digits > 0);
        bool gap = colon & previousColon;
        gaps += gap;
        groups.gap = gap ? groups.count : groups.gap;
        value = hex ? (value << 4) | type : 0;
        digits = hex ? digits + 1 : 0;
        bad |= digits > 4;
        previousColon = colon;
    }
    groups.words[groups.count] = uint16_t(value);
    groups.count += digits > 0;
    size_t length = text.size();
    bool loneLeadingColon = length > 0 && text[0] == ':' && (length < 2 || text[1] != ':');
    bool loneTrailingColon = length > 1 && text[length - 1] == ':' && text[length - 2] != ':';
    return !bad && gaps <= 1 && !loneLeadingColon && (quadFollows || !loneTrailingColon);
}

// Four decimal numbers below 256 without leading zeros, as inet_pton reads
// the last 32 bits.
std::optional<uint32_t> readDottedQuad(std::string_view quad) {
    uint32_t address = 0, octet = 0;
    int octets = 0, digits = 0;
    for (char c : quad) {
        if (c >= '0' && c <= '9') {
            if (digits > 0 && octet == 0) return std::nullopt;
            octet = octet * 10 + uint32_t(c - '0');
            if (octet > 255) return std::nullopt;
            if (digits++ == 0) ++octets;
        } else if (c == '.' && digits > 0 && octets < 4) {
            address = (address << 8) | octet;
            octet = 0;
            digits = 0;
        } else {
            return std::nullopt;
        }
    }
    if (octets != 4 || digits == 0) return std::nullopt;
    return (address << 8) | octet;
}

std::optional<Address> assemble(const Groups& groups) {
    // "::" stands for at least one zero group.
    if (groups.gap >= 0 ? groups.count >= 8 : groups.count != 8) return std::nullopt;
    Address address{};
    int zeros = 8 - groups.count;
    for (int index = 0, word = 0; index < groups.count; ++index, ++word) {
        if (index == groups.gap) word += zeros;
        address[size_t(word) * 2] = uint8_t(groups.words[index] >> 8);
        address[size_t(word) * 2 + 1] = uint8_t(groups.words[index]);
    }
    return address;
}

}  // namespace

std::optional<Address> parse(std::string_view text) {
    if (text.empty() || text.size() > longestText) return std::nullopt;
    // A dotted quad can only be the last group.
    std::string_view groupsText = text, quad;
    size_t dot = text.find('.');
    if (dot != std::string_view::npos) {
        size_t lastColon = text.rfind(':', dot);
        if (lastColon == std::string_view::npos) return std::nullopt;
        groupsText = text.substr(0, lastColon + 1);
        quad = text.substr(lastColon + 1);
    }
    Groups groups;
    if (!readGroups(groupsText, !quad.empty(), groups)) return std::nullopt;
    if (!quad.empty()) {
        auto ipv4 = readDottedQuad(quad);
        if (!ipv4 || groups.count > 6) return std::nullopt;
        groups.words[groups.count++] = uint16_t(*ipv4 >> 16);
        groups.words[groups.count++] = uint16_t(*ipv4);
    }
    return assemble(groups);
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
