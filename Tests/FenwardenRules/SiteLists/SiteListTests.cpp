/*
 * Checks a list of sites from its text to its answers. Text is sorted into domain names and
 * address ranges, with touching ranges merged, so counts, networks and equality depend on the
 * content and not on the order or spelling of the input. Lookups then go two ways: hosts match
 * through their parent domains, and addresses match through the ranges, including IPv4 addresses
 * carried inside NAT64 addresses. The last test changes a prefix source that lists share and has
 * to put it back.
 */
#include "FenwardenRules/SiteLists/SiteList.h"

#include <gtest/gtest.h>

#include <set>

#include "FenwardenRules/Addresses/IPv6.h"
#include "FenwardenRules/Addresses/NAT64.h"

using namespace fenwarden;

namespace {

// Copies the names into an ordered set, so that comparisons do not depend on the order in which
// domains() yields them.
std::set<std::string> names(const SiteList& list) {
    return std::set<std::string>(list.domains().begin(), list.domains().end());
}

}  // namespace

TEST(SiteList, SortsTextIntoNamesAndRanges) {
    SiteList list("# My list\nExample.com\n*.org\n10.0.1.0/24 10.0.0.0/24\n2001:db8::/32\n0.0.0.0 ads.example.net\n");
    EXPECT_EQ(names(list), (std::set<std::string>{"example.com", "org", "ads.example.net"}));
    EXPECT_EQ(list.v4(), (std::vector<IPv4Range>{{0x0a000000, 0x0a0001ff}}));
    EXPECT_EQ(list.v6().size(), 1u);
    // Three names, one IPv4 range merged from two networks, and one IPv6 range: the count is taken
    // after merging.
    EXPECT_EQ(list.count(), 5u);
    EXPECT_TRUE(list.hasNames());
    EXPECT_FALSE(list.isEmpty());
    EXPECT_EQ(list.networks(), (std::vector<AddressBlock>{{"10.0.0.0", 23}, {"2001:db8::", 32}}));
}

TEST(SiteList, EmptyAndCommentOnlyTextsGiveTheEmptyList) {
    // The third text has content but none that a list keeps: an element-hiding rule, and addresses
    // that only serve as sinks or loopback.
    for (const char* text : {"", "# comment\n! another\n", "example.com##.ad\n0.0.0.0 127.0.0.1 ::1"}) {
        SiteList list(text);
        EXPECT_TRUE(list.isEmpty()) << text;
        EXPECT_EQ(list.count(), 0u) << text;
        EXPECT_EQ(list, SiteList()) << text;
    }
}

TEST(SiteList, RangesStaySeparateUnlessTheyTouch) {
    SiteList apart("10.0.0.0/24 10.0.2.0/24");
    EXPECT_EQ(apart.count(), 2u);
    EXPECT_EQ(apart.networks(), (std::vector<AddressBlock>{{"10.0.0.0", 24}, {"10.0.2.0", 24}}));
    SiteList top("255.255.255.255 255.255.255.254 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    EXPECT_EQ(top.networks(), (std::vector<AddressBlock>{{"255.255.255.254", 31},
                                                         {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128}}));
}

TEST(SiteList, AddingEqualsReadingBothTextsJoined) {
    SiteList added("a.com 10.0.0.0/24");
    // The new network touches the one already held, so merging must also work across calls, and
    // the repeated a.com must not count twice. Two names and one range make 3.
    added.add("b.com 10.0.1.0/24 a.com");
    EXPECT_EQ(added, SiteList("a.com 10.0.0.0/24\nb.com 10.0.1.0/24 a.com"));
    EXPECT_EQ(added.count(), 3u);
    EXPECT_NE(added, SiteList("a.com b.com 10.0.0.0/24"));
    EXPECT_EQ(SiteList("b.com a.com"), SiteList("a.com b.com"));
}

TEST(SiteList, ContainsHostThroughParentDomains) {
    // The Cyrillic name is listed in its ASCII form, so the Cyrillic hosts below match only if
    // they are lower-cased and converted before the search.
    SiteList list("example.com .net xn--e1afmkfd.xn--p1ai");
    struct Case {
        const char* host;
        bool listed;
    } cases[] = {
        {"example.com", true},
        {"www.example.com", true},
        {"a.b.example.com", true},
        {"WWW.Example.COM.", true},
        {"example.com.", true},
        {"badexample.com", false},
        {"example.co", false},
        {"com", false},
        {"anything.net", true},
        {"net", true},
        {"пример.рф", true},
        {"www.ПРИМЕР.РФ", true},
        {"example.com..", false},
        {"", false},
    };
    // One trailing dot is dropped but two are not. A match must begin at a label, which keeps
    // badexample.com out, and a parent such as com is not listed through its child.
    for (const auto& c : cases) EXPECT_EQ(list.contains(c.host), c.listed) << c.host;
    EXPECT_FALSE(SiteList("sub.example.com").contains("example.com"));

    // Hosts of any length and shape: only their last 255 bytes can matter.
    std::string manyLabels;
    // Gives 200,000 bytes of two-byte labels in front of the part that decides the answer.
    for (int i = 0; i < 100000; ++i) manyLabels += "a.";
    EXPECT_TRUE(list.contains(manyLabels + "example.com"));
    EXPECT_FALSE(list.contains(manyLabels + "example.org"));
    EXPECT_FALSE(list.contains(std::string(100000, '.')));
    EXPECT_TRUE(list.contains(std::string(1000, '.') + "net"));
    std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                          std::string(61, 'd');  // 253 bytes
    SiteList longList(longest);
    // The name has 3 * 63 + 61 letters and three dots, 253 in all. It must be found in full, also
    // behind the long prefix.
    EXPECT_TRUE(longList.contains(longest));
    EXPECT_TRUE(longList.contains(manyLabels + longest));
    // Cutting 64 bytes removes the first label and its dot, which leaves a parent of the listed
    // name.
    EXPECT_FALSE(longList.contains(longest.substr(64)));
    EXPECT_FALSE(SiteList("10.0.0.0/8").contains("example.com"));
}

TEST(SiteList, ContainsIpThroughRangesAndNAT64) {
    SiteList list("10.0.0.0/8 2001:db8::/32 192.0.2.1");
    struct Case {
        const char* ip;
        bool listed;
    } cases[] = {
        {"10.1.2.3", true},
        {"11.0.0.0", false},
        {"2001:db8::1", true},
        {"2001:db9::1", false},
        {"64:ff9b::a00:1", true},
        {"64:ff9b::c000:201", true},
        {"64:ff9b::c000:202", false},
        {"10.1.2.3/32", false},
        {"example.com", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(list.containsIp(c.ip), c.listed) << c.ip;
    EXPECT_FALSE(SiteList("2001:db8::/32").containsIp("64:ff9b::a00:1"));
}

TEST(SiteList, ContainsIpThroughALearnedNAT64Prefix) {
    // With a 40-bit prefix, the IPv4 address fills bits 40 to 63, skips the octet after them and
    // ends in the next. In 2001:db8:1c0:2:21:: those octets are c0, 00, 02 and 21, so it carries
    // 192.0.2.33.
    auto prefix = *NAT64::Prefix::fromBytes(*IPv6::parse("2001:db8:100::"), 40);
    NAT64::readPrefixes([prefix] { return std::vector<NAT64::Prefix>{prefix}; });
    EXPECT_TRUE(SiteList("192.0.2.0/24").containsIp("2001:db8:1c0:2:21::"));
    EXPECT_FALSE(SiteList("198.51.100.0/24").containsIp("2001:db8:1c0:2:21::"));
    // The prefix source outlives this test and would change the answers of later ones, so it is
    // removed. The checks above do not end the test when they fail, so this line is still reached.
    NAT64::readPrefixes(nullptr);
    EXPECT_FALSE(SiteList("192.0.2.0/24").containsIp("2001:db8:1c0:2:21::"));
}
