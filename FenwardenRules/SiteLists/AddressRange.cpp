/*
 * Turns address text into closed ranges of integers, puts lists of ranges in order, searches them
 * and cuts them back into CIDR blocks. The exported functions pair an IPv4 and an IPv6 overload
 * over shared templates, and block cutting works in 128-bit integers for both widths. A list must
 * go through sortAndMerge before contains is asked, because the search looks at a single candidate
 * range. Cutting accepts unmerged lists too, but then overlapping ranges yield overlapping blocks.
 */
#include "FenwardenRules/SiteLists/AddressRange.h"

#include <algorithm>
#include <limits>

#include "FenwardenRules/Addresses/IPv4.h"

namespace fenwarden {

namespace {

using UInt128 = unsigned __int128;

// Needs eight readable bytes. Shifting makes the first byte the most significant on a host of
// either byte order.
uint64_t readBigEndian64(const uint8_t* bytes) {
    uint64_t value = 0;
    for (int index = 0; index < 8; ++index) value = (value << 8) | bytes[index];
    return value;
}

UInt128 wide(Address6 address) { return (UInt128(address.hi) << 64) | address.lo; }
Address6 narrow(UInt128 value) { return {uint64_t(value >> 64), uint64_t(value)}; }
UInt128 wide(uint32_t address) { return address; }

// The low `bits` bits set; all 128 when bits is 128.
UInt128 lowMask(int bits) { return bits >= 128 ? ~UInt128(0) : (UInt128(1) << bits) - 1; }

// Zero is handled apart because __builtin_ctzll is undefined for it; returning width treats
// address 0 as aligned to the whole address space.
int trailingZeros(UInt128 value, int width) {
    if (value == 0) return width;
    auto low = uint64_t(value);
    if (low != 0) return __builtin_ctzll(low);
    return 64 + __builtin_ctzll(uint64_t(value >> 64));
}

// Both views point into the caller's text, which must outlive them.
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
    // Only the first slash splits: "a/8/9" leaves the prefix "8/9", which prefixLength rejects at
    // its slash.
    std::string_view before = text.substr(0, slash), after = text.substr(slash + 1);
    if (before.empty()) {
        if (after.empty()) return std::nullopt;
        return SplitText{after, std::nullopt};
    }
    if (after.empty()) return SplitText{before, std::nullopt};
    return SplitText{before, after};
}

// A missing prefix means the full width. The running value is capped at bits + 1, which stays out
// of range whatever digits follow: for 32 bits "999" goes 9, 33, 33 and is refused, while "008"
// gives 8.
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
    // The prefix is at least 8, so every address in the range shares this first byte.
    uint32_t firstByte = range.lower >> 24;
    return AddressRanges::Reading{range, firstByte == 127 || firstByte == 0};
}

std::optional<AddressRanges::Reading> readIPv6(const SplitText& text) {
    auto address = IPv6::parse(text.address);
    if (!address) return std::nullopt;
    auto prefix = prefixLength(text.prefix, 16, 128);
    if (!prefix) return std::nullopt;
    UInt128 value = wide(Address6::fromBytes(*address));
    UInt128 hostBits = lowMask(128 - *prefix);
    IPv6Range range{narrow(value & ~hostBits), narrow(value | hostBits)};
    // Tests the address as written, before masking: ::1/64 is flagged, ::2/64 is not.
    return AddressRanges::Reading{range, value <= 1};
}

bool isHighest(uint32_t address) { return address == std::numeric_limits<uint32_t>::max(); }
bool isHighest(Address6 address) { return wide(address) == ~UInt128(0); }
// Wraps to 0 at the highest address, so isHighest must be asked first.
uint32_t successor(uint32_t address) { return address + 1; }
Address6 successor(Address6 address) { return narrow(wide(address) + 1); }

template <typename Address>
void sortAndMergeRanges(std::vector<ClosedRange<Address>>& ranges) {
    // Ranges with equal lower bounds may come in any order, since merging keeps the larger upper
    // bound.
    std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.lower < b.lower; });
    std::vector<ClosedRange<Address>> merged;
    for (const auto& range : ranges) {
        if (merged.empty()) {
            merged.push_back(range);
            continue;
        }
        auto& last = merged.back();
        // Later ranges start no lower than this one, so they are already covered. Going on would
        // wrap successor to 0 and add them again.
        if (isHighest(last.upper)) break;
        if (range.lower > successor(last.upper)) {
            merged.push_back(range);
        } else {
            // The next range may end earlier: 10 to 20 after 0 to 100 must leave 100 in place.
            last.upper = std::max(last.upper, range.upper);
        }
    }
    ranges = std::move(merged);
}

template <typename Address>
bool rangesContain(const std::vector<ClosedRange<Address>>& ranges, Address address) {
    // The last range whose lower bound is not above the address is the only
    // one that can hold it.
    auto after = std::upper_bound(ranges.begin(), ranges.end(), address,
                                  [](Address value, const auto& range) { return value < range.lower; });
    // With an empty list, or an address below the first range, there is no previous range to look
    // at.
    return after != ranges.begin() && !(std::prev(after)->upper < address);
}

template <typename Address, typename Write>
void appendRangeBlocks(const std::vector<ClosedRange<Address>>& ranges, int width, Write write,
                       std::vector<AddressBlock>& blocks) {
    const UInt128 highest = lowMask(width);
    for (const auto& range : ranges) {
        UInt128 current = wide(range.lower), upper = wide(range.upper);
        while (true) {
            int sizeBits = trailingZeros(current, width);
            while (sizeBits > 0 && (current | lowMask(sizeBits)) > upper) --sizeBits;
            UInt128 last = current | lowMask(sizeBits);
            blocks.push_back({write(current), width - sizeBits});
            // Must come before the increment, which would wrap to 0 after the highest 128-bit
            // address and never finish.
            if (last >= upper || last == highest) break;
            current = last + 1;
        }
    }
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

// An IPv4 failure, whether in the address or the prefix, falls through to the IPv6 reading with
// its own prefix limits.
std::optional<Reading> read(std::string_view text) {
    auto split = splitAtSlash(text);
    if (!split) return std::nullopt;
    if (auto ipv4 = readIPv4(*split)) return ipv4;
    return readIPv6(*split);
}

void sortAndMerge(std::vector<IPv4Range>& ranges) { sortAndMergeRanges(ranges); }
void sortAndMerge(std::vector<IPv6Range>& ranges) { sortAndMergeRanges(ranges); }

bool contains(const std::vector<IPv4Range>& ranges, uint32_t address) { return rangesContain(ranges, address); }
bool contains(const std::vector<IPv6Range>& ranges, Address6 address) { return rangesContain(ranges, address); }

// Adds to blocks and leaves what it already holds.
void appendBlocks(const std::vector<IPv4Range>& ranges, std::vector<AddressBlock>& blocks) {
    appendRangeBlocks(ranges, 32, [](UInt128 value) { return IPv4::string(uint32_t(value)); }, blocks);
}

void appendBlocks(const std::vector<IPv6Range>& ranges, std::vector<AddressBlock>& blocks) {
    appendRangeBlocks(ranges, 128, [](UInt128 value) { return IPv6::string(narrow(value).bytes()); }, blocks);
}

}  // namespace AddressRanges

}  // namespace fenwarden
