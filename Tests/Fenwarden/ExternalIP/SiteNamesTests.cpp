/*
 * Pins down the matching of host names and addresses against a written list of entries. Hosts are
 * brought to one normal form before lookup, while list entries are taken as they were written. A
 * Cover sorts its input into address ranges, names and leftovers, then returns the entries that
 * cover a given host. The byte conversion and prefix comparison behind the ranges are also tested
 * on their own.
 */
#include "Fenwarden/ExternalIP/SiteNames.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace SiteNames = fenwarden::SiteNames;
using Strings = std::vector<std::string>;

TEST(SiteNamesTest, NormalizedHost) {
    struct Case {
        const char* host;
        const char* normalized;
    };
    const std::vector<Case> cases = {
        {"WWW.Example.COM.", "example.com"},
        {"www.localhost", "www.localhost"},
        {"www.", "www"},
        {"www.example.com..", "example.com."},
        {"Bücher.Example", "bücher.example"},
        {"ÖBB.AT.", "öbb.at"},
        {"192.168.0.1", "192.168.0.1"},
        {"::1", "::1"},
        {"FE80::1.", "fe80::1"},
        {".", ""},
        {"", ""},
    };
    for (const auto& [host, normalized] : cases) EXPECT_EQ(SiteNames::normalizedHost(host), normalized) << host;
}

TEST(SiteNamesTest, Cover) {
    const SiteNames::Cover cover({"10.0.0.0/8", "example.com", "10.0.0.0/33", "Capital.Example", "bücher.de",
                                  "xn--bcher-kva.example", "2001:db8::/32"});
    EXPECT_EQ(cover.ranges().size(), 2u);
    // Only the entry with a slash and an impossible prefix length lands here; plain names are in
    // neither list.
    EXPECT_EQ(cover.others(), Strings{"10.0.0.0/33"});

    struct Case {
        const char* covering;
        Strings entries;
    };
    const std::vector<Case> cases = {
        {"10.1.2.3", {"10.0.0.0/8"}},
        {"11.1.2.3", {}},
        {"64:ff9b::a01:203", {"10.0.0.0/8"}},
        {"2001:DB8:1::5", {"2001:db8::/32"}},
        {"2001:db9::5", {}},
        {"example.com", {"example.com"}},
        {"Mail.Example.COM.", {"example.com"}},
        {"deep.mail.example.com", {"example.com"}},
        {"example.org", {}},
        {"capital.example", {}},
        {"www.capital.example", {}},
        {"shop.bücher.example", {"xn--bcher-kva.example"}},
        {"bücher.de", {}},
        {"", {}},
    };
    for (const auto& [covering, entries] : cases) EXPECT_EQ(cover.entries(covering), entries) << covering;

    // An address listed on its own comes first, then the ranges.
    const SiteNames::Cover withAddress({"10.1.2.3", "10.0.0.0/8", "10.1.0.0/16"});
    EXPECT_EQ(withAddress.entries("10.1.2.3"), (Strings{"10.1.2.3", "10.0.0.0/8", "10.1.0.0/16"}));
}

TEST(SiteNamesTest, FaultyRangesGoToOthers) {
    const Strings faulty = {"10.0.0.0/", "/8", "10.0.0.0/-1", "::/129", "1.2.3.4/8x", "1.2.3.4/8/9",
                            "1.2.3.4/ 8", "1.2.3.4/+8", "1.2.3.4/99999999999999999999", "host.example/8", "/", "//"};
    // Three valid edge cases follow the faulty ones: the shortest prefix, the longest IPv6 prefix
    // and a length with a leading zero.
    Strings entries = faulty;
    entries.insert(entries.end(), {"0.0.0.0/0", "::/128", "10.1.0.0/012"});
    const SiteNames::Cover cover(entries);
    // Equality of the whole list also checks that rejected entries keep their spelling and order.
    EXPECT_EQ(cover.others(), faulty);
    ASSERT_EQ(cover.ranges().size(), 3u);
    EXPECT_EQ(cover.ranges()[0], (SiteNames::Cover::Range{"0.0.0.0/0", {0, 0, 0, 0}, 0}));
    EXPECT_EQ(cover.ranges()[1].bits, 128);
    // The length is read as decimal: 012 is 12, not octal 10. The original spelling stays with the
    // range, since that is what entries() reports.
    EXPECT_EQ(cover.ranges()[2], (SiteNames::Cover::Range{"10.1.0.0/012", {10, 1, 0, 0}, 12}));
    for (const char* host : {"10.0.0.1", "1.2.3.4", "::", "host.example"}) {
        EXPECT_NO_THROW(cover.entries(host)) << host;
    }
}

TEST(SiteNamesTest, AddressBytesAndPrefixMatches) {
    EXPECT_EQ(SiteNames::addressBytes("10.1.2.3"), (platform::Bytes{10, 1, 2, 3}));
    EXPECT_EQ(SiteNames::addressBytes("::1")->size(), 16u);
    EXPECT_EQ(SiteNames::addressBytes("10.1.2"), std::nullopt);
    EXPECT_EQ(SiteNames::addressBytes("example.com"), std::nullopt);

    // The second byte is 0001 0000 in binary, so prefix lengths 12 and 13 cut through the middle
    // of it.
    const platform::Bytes range = {10, 0x10, 0, 0};
    struct Case {
        platform::Bytes address;
        int bits;
        bool matches;
    };
    // 0x1F is 0001 1111: it agrees with 0x10 in its upper four bits, so /12 matches, but the next
    // bit differs and /13 does not. Length 0 matches every address of the same size, yet the
    // three-byte address still fails. Lengths outside 0 to 32 match nothing.
    const std::vector<Case> cases = {
        {{10, 0x1F, 9, 9}, 12, true},
        {{10, 0x20, 0, 0}, 12, false},
        {{11, 0x10, 0, 0}, 12, false},
        {{10, 0x1F, 9, 9}, 13, false},
        {{99, 99, 99, 99}, 0, true},
        {{10, 0x10, 0, 0}, 32, true},
        {{10, 0x10, 0, 1}, 32, false},
        {{10, 0x10, 0}, 0, false},
        {{10, 0x10, 0, 0}, 33, false},
        {{10, 0x10, 0, 0}, -1, false},
    };
    for (const auto& [address, bits, matches] : cases) {
        EXPECT_EQ(SiteNames::prefixMatches(address, range, bits), matches)
            << int(address[0]) << "." << int(address[1]) << " /" << bits;
    }
}
