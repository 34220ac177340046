#include "FenwardenRules/SiteLists/AddressRange.h"

#include "FenwardenRules/Addresses/IPv4.h"

namespace fenwarden {

namespace {

using UInt128 = unsigned __int128;

uint64_t readBigEndian64(const uint8_t* bytes) {
    uint64_t value = 0;
    for (int index = 0; index < 8; ++index) value = (value << 8) | bytes[index];
    return value;
}

struct SplitText {
    std::string_view address;
    std::optional<std::string_view> prefix;
};

// Splits at the first "/" and drops empty pieces, so "a/" is "a" alone and
// "/8" is the address "8".
std::optional<SplitText> splitAtSlash(std::string_view text) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos) {
        if (text.empty()) return std::nullopt;
        return SplitText{text, std::nullopt};
    }
    std::string_view before = text.substr(0, slash), after = text.substr(slash + 1);
    if (before.empty()) {
        if (after.empty()) return std::nullopt;
        return SplitText{after, std::nullopt};
    }
    if (after.empty()) return SplitText{before, std::nullopt};
    return SplitText{before, after};
}

std::optional<int> prefixLength(std::optional<std::string_view> text, int least, int bits) {
    if (!text) return bits;
    if (text->empty()) return std::nullopt;
    int value = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = std::min(value * 10 + (c - '0'), bits + 1);  // leading zeros allowed, no overflow
    }
    if (value < least || value > bits) return std::nullopt;
    return value;
}

std::optional<AddressRanges::Reading> readIPv4(const SplitText& text) {
    auto address = IPv4::parse(text.address);
    if (!address) return std::nullopt;
    auto prefix = prefixLength(text.prefix, 8, 32);
    if (!prefix) return std::nullopt;
    uint32_t hostBits = *prefix == 32 ? 0 : ~uint32_t(0) >> *prefix;
    IPv4Range range{*address & ~hostBits, *address | hostBits};
    uint32_t firstByte = range.lower >> 24;
    return AddressRanges::Reading{range, firstByte == 127 || firstByte == 0};
}

std::optional<AddressRanges::Reading> readIPv6(const SplitText& text) {
    auto address = IPv6::parse(text.address);
    if (!address) return std::nullopt;
    auto prefix = prefixLength(text.prefix, 16, 128);
    if (!prefix) return std::nullopt;
    UInt128 value = Address6::fromBytes(*address).value();
    UInt128 hostBits = AddressRanges::lowMask(128 - *prefix);
    IPv6Range range{Address6::fromValue(value & ~hostBits), Address6::fromValue(value | hostBits)};
    return AddressRanges::Reading{range, value <= 1};
}

}  // namespace

Address6 Address6::fromBytes(const IPv6::Address& bytes) {
    return {readBigEndian64(bytes.data()), readBigEndian64(bytes.data() + 8)};
}

IPv6::Address Address6::bytes() const {
    IPv6::Address bytes;
    for (int index = 0; index < 8; ++index) {
        bytes[size_t(index)] = uint8_t(hi >> (56 - 8 * index));
        bytes[size_t(index) + 8] = uint8_t(lo >> (56 - 8 * index));
    }
    return bytes;
}

namespace AddressRanges {

std::optional<Reading> read(std::string_view text) {
    auto split = splitAtSlash(text);
    if (!split) return std::nullopt;
    if (auto ipv4 = readIPv4(*split)) return ipv4;
    return readIPv6(*split);
}

}  // namespace AddressRanges

}  // namespace fenwarden
