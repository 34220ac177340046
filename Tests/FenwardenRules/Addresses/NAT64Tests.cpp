/*
 * Checks how an IPv4 address is taken out of an IPv6 address under a NAT64 prefix, first with
 * prefixes passed in and then through a cache that learns them from a reader. The cache tests use
 * a manual clock and count calls to the reader, so the assertions show when it was asked as well
 * as what was found. A lookup that the well-known prefix can answer does not reach the reader.
 */
#include "FenwardenRules/Addresses/NAT64.h"

#include <gtest/gtest.h>

#include "FenwardenRules/Addresses/IPv4.h"
#include "FenwardenRules/Addresses/IPv6.h"
#include "FenwardenRules/Addresses/NAT64PrefixCache.h"
#include "Platform/Dispatch/ManualClock.h"

using namespace fenwarden;

namespace {

// Both results are dereferenced unchecked, so callers must pass a valid address and one of the
// allowed lengths.
NAT64::Prefix prefix(const char* text, int length) {
    return *NAT64::Prefix::fromBytes(*IPv6::parse(text), length);
}

std::optional<std::string> embeddedText(const char* address, const NAT64::Prefix& in) {
    auto ipv4 = NAT64::embedded(*IPv6::parse(address), in);
    if (!ipv4) return std::nullopt;
    return IPv4::string(*ipv4);
}

}  // namespace

TEST(NAT64Prefix, KeepsOnlyTheAllowedLengthsAndThePrefixBytes) {
    // The groups after the second are all nonzero, so bytes left over behind a short prefix would
    // show in the cut below.
    auto bytes = *IPv6::parse("64:ff9b:1:2:3:4:5:6");
    for (int length : {32, 40, 48, 56, 64, 96}) EXPECT_TRUE(NAT64::Prefix::fromBytes(bytes, length)) << length;
    for (int length : {0, 33, 128, -32}) EXPECT_FALSE(NAT64::Prefix::fromBytes(bytes, length)) << length;
    // Exactly 16 bytes are required; one fewer or one more is refused even with an allowed length.
    EXPECT_FALSE(NAT64::Prefix::fromBytes(platform::ByteSpan(bytes).first(15), 96));
    uint8_t seventeen[17] = {};
    EXPECT_FALSE(NAT64::Prefix::fromBytes(seventeen, 96));

    // 32 bits keep the four bytes 00 64 ff 9b and zero the rest. The length is part of the value,
    // so the same bytes with length 40 are another prefix, while equal prefixes must hash alike.
    auto cut = *NAT64::Prefix::fromBytes(bytes, 32);
    EXPECT_EQ(IPv6::string(cut.bytes), "64:ff9b::");
    EXPECT_EQ(cut, prefix("64:ff9b::", 32));
    EXPECT_NE(cut, prefix("64:ff9b::", 40));
    EXPECT_EQ(std::hash<NAT64::Prefix>()(cut), std::hash<NAT64::Prefix>()(prefix("64:ff9b::", 32)));
    EXPECT_EQ(NAT64::wellKnown(), prefix("64:ff9b::", 96));
}

// RFC 6052 section 2.4: 192.0.2.33 under each prefix length.
TEST(NAT64Prefix, FindsTheEmbeddedAddressForEveryLength) {
    // The IPv4 bytes follow the prefix but skip byte 8. With length 40, 2001:db8:1c0:2:21:: has c0
    // 00 02 in bytes 5 to 7, zero in byte 8 and 21 in byte 9, which reads 192.0.2.33.
    struct Case {
        const char* prefix;
        int length;
        const char* address;
    } cases[] = {
        {"2001:db8::", 32, "2001:db8:c000:221::"},
        {"2001:db8:100::", 40, "2001:db8:1c0:2:21::"},
        {"2001:db8:122::", 48, "2001:db8:122:c000:2:2100::"},
        {"2001:db8:122:300::", 56, "2001:db8:122:3c0:0:221::"},
        {"2001:db8:122:344::", 64, "2001:db8:122:344:c0:2:2100:0"},
        {"2001:db8:122:344::", 96, "2001:db8:122:344::192.0.2.33"},
        {"64:ff9b::", 96, "64:ff9b::192.0.2.33"},
    };
    for (const auto& c : cases) {
        auto p = prefix(c.prefix, c.length);
        EXPECT_EQ(embeddedText(c.address, p), "192.0.2.33") << c.address;
        auto withReservedByte = *IPv6::parse(c.address);
        withReservedByte[8] = 1;
        // For shorter prefixes a nonzero byte 8 rules the address out. At 96 that byte belongs to
        // the prefix itself, so the check does not apply.
        if (c.length < 96) {
            EXPECT_FALSE(NAT64::embedded(withReservedByte, p)) << c.address;
        }
        EXPECT_FALSE(embeddedText("2001:db9::c000:221", p)) << c.prefix;
    }
    EXPECT_FALSE(NAT64::embedded(platform::ByteSpan(*IPv6::parse("64:ff9b::c000:201")).first(15),
                                 NAT64::wellKnown()));
}

TEST(NAT64, EmbeddedUsesTheWellKnownPrefixWithoutAReader) {
    auto address = *IPv6::parse("64:ff9b::c000:201");
    EXPECT_EQ(NAT64::embedded(address), IPv4::parse("192.0.2.1"));
    EXPECT_FALSE(NAT64::embedded(platform::ByteSpan(address).first(15)));
    EXPECT_FALSE(NAT64::embedded(*IPv6::parse("2001:db8:1c0:2:21::")));
}

// The cache holds a pointer to the clock and its reader captures the fixture, so the clock and the
// counter are declared first: members are destroyed in reverse order and the cache goes before
// them.
class NAT64PrefixCacheTest : public ::testing::Test {
protected:
    platform::ManualClock clock;
    int reads = 0;
    NAT64PrefixCache cache{&clock};

    void installReader() {
        cache.readPrefixes([this] {
            ++reads;
            return std::vector<NAT64::Prefix>{prefix("2001:db8:100::", 40)};
        });
    }
    std::optional<uint32_t> lookUp(const char* address = "2001:db8:1c0:2:21::") {
        return cache.embedded(*IPv6::parse(address));
    }
};

TEST_F(NAT64PrefixCacheTest, TriesLearnedPrefixesAfterTheWellKnownOne) {
    EXPECT_FALSE(lookUp());
    installReader();
    EXPECT_EQ(lookUp(), IPv4::parse("192.0.2.33"));
    EXPECT_EQ(lookUp("64:ff9b::c000:201"), IPv4::parse("192.0.2.1"));
    EXPECT_EQ(reads, 1);  // the well-known prefix answered without asking
    // The learned prefix matches, but group 0121 puts 01 in the reserved byte 8, so there is no
    // embedded address.
    EXPECT_FALSE(lookUp("2001:db8:1c0:2:121::"));
}

TEST_F(NAT64PrefixCacheTest, AsksTheSystemAtMostOnceInTwoSeconds) {
    installReader();
    lookUp();
    clock.advance(1);
    lookUp();
    clock.advance(1);
    lookUp();
    // A read exactly 2 s old still counts as fresh; the next lookup, at 2.5 s, asks again.
    EXPECT_EQ(reads, 1);
    clock.advance(0.5);
    lookUp();
    EXPECT_EQ(reads, 2);
}

TEST_F(NAT64PrefixCacheTest, AsksOnEveryLookupForTenSecondsAfterANetworkChange) {
    installReader();
    lookUp();
    cache.networkChanged();
    // The ten lookups fall at 0, 0.99 and so on up to 8.91 s after the change, closer together
    // than the usual two seconds, yet each one reads. With the read before the change that makes
    // 11.
    for (int step = 0; step < 10; ++step) {
        lookUp();
        clock.advance(0.99);
    }
    EXPECT_EQ(reads, 11);
    clock.advance(0.1);  // 10 s after the change: the hold has ended and the last read is fresh
    lookUp();
    EXPECT_EQ(reads, 11);
}

TEST_F(NAT64PrefixCacheTest, ANewReaderIsAskedOnTheNextLookup) {
    installReader();
    lookUp();
    // The clock has not moved, so only the new reader can cause the second read: installing one
    // discards the freshness of the last.
    installReader();
    lookUp();
    EXPECT_EQ(reads, 2);
}
