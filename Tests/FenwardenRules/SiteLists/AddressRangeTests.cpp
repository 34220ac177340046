#include "FenwardenRules/SiteLists/AddressRange.h"

#include <gtest/gtest.h>

#include "FenwardenRules/Support/RangeText.h"

using namespace fenwarden;
using namespace fenwarden::test;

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
