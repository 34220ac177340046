/*
 * Keeps address ranges sorted, disjoint and sampled, with small overloads hiding the difference
 * between 32-bit and 128-bit addresses. sortAndMerge rebuilds the ranges and then the samples from
 * them; contains depends on both, using the samples to pick one run of ranges and then testing a
 * single candidate in it. After add, sortAndMerge must run before lookups. appendBlocks does its
 * arithmetic in 128 bits for both families.
 */
#include "FenwardenRules/SiteLists/RangeSet.h"

#include <algorithm>
#include <limits>

#include "FenwardenRules/Addresses/IPv4.h"

namespace fenwarden {

namespace {

using UInt128 = unsigned __int128;
using AddressRanges::lowMask;

bool isHighest(uint32_t address) { return address == std::numeric_limits<uint32_t>::max(); }
bool isHighest(Address6 address) { return address.value() == ~UInt128(0); }
uint32_t successor(uint32_t address) { return address + 1; }
Address6 successor(Address6 address) { return Address6::fromValue(address.value() + 1); }

UInt128 valueOf(uint32_t address) { return address; }
UInt128 valueOf(Address6 address) { return address.value(); }

constexpr int widthOf(uint32_t) { return 32; }
constexpr int widthOf(Address6) { return 128; }

// Without branches, so that a search over addresses in no particular order
// costs no mispredicted jumps.
inline bool notAbove(uint32_t value, uint32_t address) { return value <= address; }
inline bool notAbove(Address6 value, Address6 address) {
    return (value.hi < address.hi) | ((value.hi == address.hi) & (value.lo <= address.lo));
}

// The unnamed parameter only selects the family, as both values arrive as UInt128.
std::string textOf(UInt128 value, uint32_t) { return IPv4::string(uint32_t(value)); }
std::string textOf(UInt128 value, Address6) { return IPv6::string(Address6::fromValue(value).bytes()); }

int trailingZeros(UInt128 value, int width) {
    // Zero is aligned to any block size, and __builtin_ctzll is undefined for it.
    if (value == 0) return width;
    auto low = uint64_t(value);
    if (low != 0) return __builtin_ctzll(low);
    return 64 + __builtin_ctzll(uint64_t(value >> 64));
}

}  // namespace

template <typename Address>
void RangeSet<Address>::sortAndMerge() {
    std::sort(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) { return a.lower < b.lower; });
    std::vector<Range> merged;
    for (const Range& range : ranges_) {
        if (merged.empty()) {
            merged.push_back(range);
            continue;
        }
        Range& last = merged.back();
        // No later range can extend this one, and successor would wrap to 0.
        if (isHighest(last.upper)) break;
        // Adjacent ranges merge too: after 1-5, a range 6-9 has lower 6, not above successor 6,
        // giving 1-9.
        if (range.lower > successor(last.upper)) {
            merged.push_back(range);
        } else {
            // The later range may lie inside the last one, as 2-3 does in 1-9, so its upper bound
            // must not shrink the result.
            last.upper = std::max(last.upper, range.upper);
        }
    }
    merged.shrink_to_fit();
    ranges_ = std::move(merged);
    samples_.clear();
    for (size_t index = 0; index < ranges_.size(); index += stride) samples_.push_back(ranges_[index].lower);
    samples_.shrink_to_fit();
}

template <typename Address>
bool RangeSet<Address>::contains(Address address) const {
    // Only the last range whose lower bound is not above the address can hold
    // it. The samples tell which run of ranges that range is in: the last
    // sample not above the address.
    if (samples_.empty() || !notAbove(samples_[0], address)) return false;
    const Address* sample = samples_.data();
    // The sample pointed to is never above the address, and the answer stays within the remaining
    // samples from there; 5 samples narrow to 3, 2 and 1.
    for (size_t remaining = samples_.size(); remaining > 1;) {
        size_t half = remaining / 2;
        sample = notAbove(sample[half], address) ? sample + half : sample;
        remaining -= half;
    }
    size_t first = size_t(sample - samples_.data()) * stride;
    size_t end = std::min(first + stride, ranges_.size());
    size_t candidate = first;
    // Lower bounds ascend, so those not above the address come first and counting them lands on
    // the last one.
    for (size_t index = first + 1; index < end; ++index) candidate += notAbove(ranges_[index].lower, address);
    return notAbove(address, ranges_[candidate].upper);
}

template <typename Address>
void RangeSet<Address>::appendBlocks(std::vector<AddressBlock>& blocks) const {
    const int width = widthOf(Address{});
    const UInt128 highest = lowMask(width);
    for (const Range& range : ranges_) {
        UInt128 current = valueOf(range.lower), upper = valueOf(range.upper);
        while (true) {
            int sizeBits = trailingZeros(current, width);
            while (sizeBits > 0 && (current | lowMask(sizeBits)) > upper) --sizeBits;
            UInt128 last = current | lowMask(sizeBits);
            blocks.push_back({textOf(current, Address{}), width - sizeBits});
            if (last >= upper || last == highest) break;
            current = last + 1;
        }
    }
}

// The header declares these instantiations extern and the member bodies are here, so another
// address type needs its own line.
template class RangeSet<uint32_t>;
template class RangeSet<Address6>;

}  // namespace fenwarden
