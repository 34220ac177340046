#include "FenwardenRules/SiteLists/AddressRange.h"

#include <gtest/gtest.h>

#include "FenwardenRules/Addresses/IPv4.h"

using namespace fenwarden;

namespace {

uint32_t v4(const char* text) { return *IPv4::parse(text); }
Address6 v6(const char* text) { return Address6::fromBytes(*IPv6::parse(text)); }
IPv4Range range4(const char* lower, const char* upper) { return {v4(lower), v4(upper)}; }
IPv6Range range6(const char* lower, const char* upper) { return {v6(lower), v6(upper)}; }

}  // namespace

TEST(AddressRange, Address6OrdersAsOneNumber) {
    EXPECT_LT(v6("::ffff:ffff:ffff:ffff"), v6("0:0:0:1::"));
    EXPECT_LT(v6("::1"), v6("::2"));
    EXPECT_LT(v6("7fff::"), v6("8000::"));  // unsigned
    EXPECT_EQ(v6("2001:db8::1").bytes(), *IPv6::parse("2001:db8::1"));
}

TEST(AddressRange, ReadsAddressesWithOptionalPrefixes) {
    struct Case {
        const char* text;
        std::optional<IPv4Range> v4;
        std::optional<IPv6Range> v6;
        bool loopbackOrUnspecified = false;
    } cases[] = {
        {"10.1.2.3/8", range4("10.0.0.0", "10.255.255.255"), {}},
        {"1.2.3.4", range4("1.2.3.4", "1.2.3.4"), {}},
        {"1.2.3.4/32", range4("1.2.3.4", "1.2.3.4"), {}},
        {"1.2.3.4/", range4("1.2.3.4", "1.2.3.4"), {}},
        {"1.2.3.4/008", range4("1.0.0.0", "1.255.255.255"), {}},
        {"255.255.255.255/8", range4("255.0.0.0", "255.255.255.255"), {}},
        {"127.0.0.1", range4("127.0.0.1", "127.0.0.1"), {}, true},
        {"0.1.2.3/24", range4("0.1.2.0", "0.1.2.255"), {}, true},
        {"2001:db8::/32", {}, range6("2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff")},
        {"2001:db8::1", {}, range6("2001:db8::1", "2001:db8::1")},
        {"ffff::/16", {}, range6("ffff::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")},
        {"::1", {}, range6("::1", "::1"), true},
        {"::/16", {}, range6("::", "0:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), true},
        {"0::1/64", {}, range6("::", "::ffff:ffff:ffff:ffff"), true},
    };
    for (const auto& c : cases) {
        auto reading = AddressRanges::read(c.text);
        ASSERT_TRUE(reading) << c.text;
        EXPECT_EQ(reading->loopbackOrUnspecified, c.loopbackOrUnspecified) << c.text;
        if (c.v4) {
            EXPECT_EQ(std::get<IPv4Range>(reading->range), *c.v4) << c.text;
        } else {
            EXPECT_EQ(std::get<IPv6Range>(reading->range), *c.v6) << c.text;
        }
    }
    for (const char* text : {"10.0.0.0/4", "10.0.0.0/33", "10.0.0.0/4x", "10.0.0.0//8", "/8", "/", "",
                             "2001:db8::/8", "2001:db8::/129", "10.0.0.0/+8", "10.0.0.0/-8", "example.com",
                             "10.0.0.0/99999999999999999999"}) {
        EXPECT_FALSE(AddressRanges::read(text)) << text;
    }
}

TEST(AddressRange, MergesOverlappingAndAdjacentRanges) {
    std::vector<IPv4Range> ranges{range4("10.0.2.0", "10.0.2.255"), range4("10.0.0.0", "10.0.0.255"),
                                  range4("10.0.1.0", "10.0.1.255"), range4("10.0.5.0", "10.0.5.9"),
                                  range4("10.0.5.3", "10.0.5.4"),   range4("10.0.5.11", "10.0.5.11")};
    AddressRanges::sortAndMerge(ranges);
    EXPECT_EQ(ranges, (std::vector<IPv4Range>{range4("10.0.0.0", "10.0.2.255"), range4("10.0.5.0", "10.0.5.9"),
                                              range4("10.0.5.11", "10.0.5.11")}));

    std::vector<IPv4Range> top{range4("255.255.255.255", "255.255.255.255"), range4("255.0.0.0", "255.255.255.255"),
                               range4("255.255.0.0", "255.255.0.255")};
    AddressRanges::sortAndMerge(top);
    EXPECT_EQ(top, (std::vector<IPv4Range>{range4("255.0.0.0", "255.255.255.255")}));

    std::vector<IPv6Range> v6Ranges{range6("::ffff:ffff:ffff:ffff", "::ffff:ffff:ffff:ffff"),
                                    range6("0:0:0:1::", "0:0:0:1::5"),
                                    range6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe",
                                           "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
                                    range6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                                           "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")};
    AddressRanges::sortAndMerge(v6Ranges);
    EXPECT_EQ(v6Ranges, (std::vector<IPv6Range>{range6("::ffff:ffff:ffff:ffff", "0:0:0:1::5"),
                                                range6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe",
                                                       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")}));
}

TEST(AddressRange, BinarySearchFindsAddressesAtTheBounds) {
    std::vector<IPv4Range> ranges{range4("0.0.0.0", "0.0.0.0"), range4("10.0.0.0", "10.0.0.255"),
                                  range4("10.0.2.0", "10.0.2.0"), range4("255.255.255.255", "255.255.255.255")};
    for (const char* in : {"0.0.0.0", "10.0.0.0", "10.0.0.255", "10.0.2.0", "255.255.255.255"}) {
        EXPECT_TRUE(AddressRanges::contains(ranges, v4(in))) << in;
    }
    for (const char* out : {"0.0.0.1", "9.255.255.255", "10.0.1.0", "10.0.2.1", "255.255.255.254"}) {
        EXPECT_FALSE(AddressRanges::contains(ranges, v4(out))) << out;
    }
    EXPECT_FALSE(AddressRanges::contains(std::vector<IPv4Range>{}, 0));
    std::vector<IPv6Range> v6Ranges{range6("2001:db8::", "2001:db8::ff")};
    EXPECT_TRUE(AddressRanges::contains(v6Ranges, v6("2001:db8::80")));
    EXPECT_FALSE(AddressRanges::contains(v6Ranges, v6("2001:db8::100")));
}

TEST(AddressRange, CutsRangesIntoTheFewestBlocks) {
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
        AddressRanges::appendBlocks(std::vector<IPv4Range>{c.range}, blocks);
        EXPECT_EQ(blocks, c.blocks) << IPv4::string(c.range.lower);
    }
    Blocks blocks;
    AddressRanges::appendBlocks(std::vector<IPv6Range>{range6("::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
                                                       range6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffd",
                                                              "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")},
                                blocks);
    EXPECT_EQ(blocks, (Blocks{{"::", 0},
                              {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffd", 128},
                              {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", 127}}));
}
