#pragma once

// The listed ranges of one address family, sorted and merged so that an
// address lies in at most one of them. A lookup searches a small sample of
// the lower bounds (every few ranges), which stays in the processor's cache,
// and then reads one short run of ranges: one memory access where a plain
// binary search over a large list would take several.

#include <cstdint>
#include <vector>

#include "FenwardenRules/SiteLists/AddressRange.h"

namespace fenwarden {

template <typename Address>
class RangeSet {
public:
    using Range = ClosedRange<Address>;

    // Ranges added since the last sortAndMerge are not yet looked up.
    void add(const Range& range) { ranges_.push_back(range); }

    // Sorts by lower bound and merges overlapping and adjacent ranges; a
    // range that ends at the highest address absorbs every range after it.
    void sortAndMerge();

    bool contains(Address address) const;

    // Each range cut into the fewest CIDR blocks, lowest first.
    void appendBlocks(std::vector<AddressBlock>& blocks) const;

    // Sorted by lower bound; no two ranges overlap or touch.
    const std::vector<Range>& ranges() const { return ranges_; }
    bool empty() const { return ranges_.empty(); }
    size_t size() const { return ranges_.size(); }

    bool operator==(const RangeSet& other) const { return ranges_ == other.ranges_; }

private:
    // Ranges per sample: one or two cache lines of ranges.
    static constexpr size_t stride = sizeof(Range) <= 8 ? 8 : 4;

    std::vector<Range> ranges_;
    // The lower bound of every stride-th range.
    std::vector<Address> samples_;
};

extern template class RangeSet<uint32_t>;
extern template class RangeSet<Address6>;

using IPv4RangeSet = RangeSet<uint32_t>;
using IPv6RangeSet = RangeSet<Address6>;

}  // namespace fenwarden
