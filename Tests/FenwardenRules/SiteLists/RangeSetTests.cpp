/*
 * Checks how a set of closed address ranges is built, searched and cut into CIDR blocks, for IPv4
 * and IPv6 alike. Ranges are added in any order, then sortAndMerge puts the set into the sorted,
 * disjoint form that the lookups and block output are tested on. The cases gather at the edges:
 * neighbours that touch, gaps of one address, and ranges that reach the lowest or highest address.
 */
#include "FenwardenRules/SiteLists/RangeSet.h"

#include <gtest/gtest.h>

#include "FenwardenRules/Support/RangeText.h"

using namespace fenwarden;
using namespace fenwarden::test;

namespace {

// Adds the ranges in the order given and merges once at the end, so a test can pass them unsorted
// and still get a set that is ready for reading.
template <typename Address>
RangeSet<Address> merged(std::initializer_list<ClosedRange<Address>> ranges) {
    RangeSet<Address> set;
    for (const auto& range : ranges) set.add(range);
    set.sortAndMerge();
    return set;
}

// The highest IPv6 address. Nothing follows it, so adding one to it would wrap round to zero.
const char* const top6 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";

}  // namespace

TEST(RangeSet, MergesOverlappingAndAdjacentRanges) {
    auto set = merged<uint32_t>({range4("10.0.2.0", "10.0.2.255"), range4("10.0.0.0", "10.0.0.255"),
                                 range4("10.0.1.0", "10.0.1.255"), range4("10.0.5.0", "10.0.5.9"),
                                 range4("10.0.5.3", "10.0.5.4"), range4("10.0.5.11", "10.0.5.11")});
    EXPECT_EQ(set.ranges(), (std::vector<IPv4Range>{range4("10.0.0.0", "10.0.2.255"), range4("10.0.5.0", "10.0.5.9"),
                                                    range4("10.0.5.11", "10.0.5.11")}));

    // A range that ends at the highest address must still absorb the ranges inside it, although
    // its upper bound has no successor to compare with.
    auto top = merged<uint32_t>({range4("255.255.255.255", "255.255.255.255"), range4("255.0.0.0", "255.255.255.255"),
                                 range4("255.255.0.0", "255.255.0.255")});
    EXPECT_EQ(top.ranges(), (std::vector<IPv4Range>{range4("255.0.0.0", "255.255.255.255")}));

    // The first two ranges touch where the lower 64 bits are all ones: the next address carries
    // into the upper 64 bits. The last two touch at the very top.
    auto set6 = merged<Address6>({range6("::ffff:ffff:ffff:ffff", "::ffff:ffff:ffff:ffff"),
                                  range6("0:0:0:1::", "0:0:0:1::5"),
                                  range6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", top6), range6(top6, top6)});
    EXPECT_EQ(set6.ranges(), (std::vector<IPv6Range>{range6("::ffff:ffff:ffff:ffff", "0:0:0:1::5"),
                                                     range6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", top6)}));
}

TEST(RangeSet, FindsAddressesAtTheBoundsOfEveryRange) {
    // Enough ranges for several samples: 10.0.N.0 to 10.0.N.9 for N from 0 to 99.
    IPv4RangeSet set;
    // Starts lie 256 apart and a range covers ten addresses, so the gaps keep the hundred ranges
    // from merging. With the two single addresses below that makes 102.
    for (uint32_t n = 0; n < 100; ++n) set.add({v4("10.0.0.0") + n * 256, v4("10.0.0.9") + n * 256});
    set.add(range4("0.0.0.0", "0.0.0.0"));
    set.add(range4("255.255.255.255", "255.255.255.255"));
    set.sortAndMerge();
    ASSERT_EQ(set.size(), 102u);
    for (uint32_t n = 0; n < 100; ++n) {
        uint32_t base = v4("10.0.0.0") + n * 256;
        EXPECT_TRUE(set.contains(base)) << n;
        EXPECT_TRUE(set.contains(base + 9)) << n;
        EXPECT_FALSE(set.contains(base + 10)) << n;
        EXPECT_FALSE(set.contains(base - 1)) << n;
    }
    for (const char* in : {"0.0.0.0", "255.255.255.255"}) EXPECT_TRUE(set.contains(v4(in))) << in;
    for (const char* out : {"0.0.0.1", "255.255.255.254", "11.0.0.0"}) EXPECT_FALSE(set.contains(v4(out))) << out;
    // An empty set has no range to start a search from, and address 0 must not match by default.
    EXPECT_FALSE(IPv4RangeSet().contains(0));

    IPv6RangeSet set6;
    for (uint64_t n = 0; n < 20; ++n) set6.add({Address6{n, 0}, Address6{n, 0xff}});
    set6.sortAndMerge();
    for (uint64_t n = 0; n < 20; ++n) {
        EXPECT_TRUE(set6.contains(Address6{n, 0x80})) << n;
        EXPECT_FALSE(set6.contains(Address6{n, 0x100})) << n;
    }
}

TEST(RangeSet, CutsRangesIntoTheFewestBlocks) {
    using Blocks = std::vector<AddressBlock>;
    struct Case {
        IPv4Range range;
        Blocks blocks;
    } v4Cases[] = {
        {range4("10.0.0.1", "10.0.0.6"), {{"10.0.0.1", 32}, {"10.0.0.2", 31}, {"10.0.0.4", 31}, {"10.0.0.6", 32}}},
        {range4("10.0.0.0", "10.0.1.255"), {{"10.0.0.0", 23}}},
        {range4("0.0.0.0", "255.255.255.255"), {{"0.0.0.0", 0}}},
        {range4("255.255.255.254", "255.255.255.255"), {{"255.255.255.254", 31}}},
        {range4("255.255.255.255", "255.255.255.255"), {{"255.255.255.255", 32}}},
        {range4("128.0.0.0", "255.255.255.255"), {{"128.0.0.0", 1}}},
        {range4("0.0.0.0", "0.0.0.0"), {{"0.0.0.0", 32}}},
    };
    for (const auto& c : v4Cases) {
        Blocks blocks;
        merged<uint32_t>({c.range}).appendBlocks(blocks);
        EXPECT_EQ(blocks, c.blocks) << IPv4::string(c.range.lower);
    }
    // Both calls write to the same vector, which shows that blocks are appended and earlier ones
    // kept. The first range holds 2^16 addresses, hence 128 - 16 = 112.
    Blocks blocks;
    merged<Address6>({range6("::", "::ffff"), range6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffd", top6)})
        .appendBlocks(blocks);
    // The whole space holds 2^128 addresses, a number that does not fit in 128 bits, yet it must
    // come out as a single /0.
    merged<Address6>({range6("::", top6)}).appendBlocks(blocks);
    EXPECT_EQ(blocks, (Blocks{{"::", 112},
                              {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffd", 128},
                              {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", 127},
                              {"::", 0}}));
}
