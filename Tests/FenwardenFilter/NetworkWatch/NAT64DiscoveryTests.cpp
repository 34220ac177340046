/*
 * Checks how NAT64 prefixes are found from two sources: PREF64 options in router advertisements,
 * and the addresses a resolver gives for a well-known name. Both end up in one list for each
 * interface, and a callback reports changes to it. Options are built byte by byte, and manual
 * clocks make lifetimes and background work predictable.
 */
#include <gtest/gtest.h>

#include "FenwardenFilter/NetworkWatch/NAT64Discovery.h"
#include "Platform/Dispatch/ManualTimeScope.h"

namespace {

using fenwarden::NAT64Discovery;
using fenwarden::NAT64::Prefix;
namespace IPv6 = fenwarden::IPv6;
using platform::Bytes;

// Both results are used unchecked, so the text has to be a valid address and the length one that
// fromBytes accepts.
Prefix prefix(const char* text, int length) {
    return *Prefix::fromBytes(*IPv6::parse(text), length);
}

// A PREF64 option: the scaled lifetime and length code share one word.
Bytes pref64(const char* text, uint16_t lifetime, uint8_t code, uint8_t units = 2) {
    // `units` counts blocks of 8 bytes, header included: the usual 2 give 16 bytes, made up of 2
    // header bytes, the 2-byte word and 12 of prefix.
    Bytes option{38, units};
    // The low three bits hold the code, so the lifetime keeps only multiples of 8: 600 with code 1
    // becomes 75 * 8 + 1 = 601.
    platform::appendBigEndian16(option, uint16_t((lifetime / 8) << 3 | code));
    const auto address = *IPv6::parse(text);
    option.insert(option.end(), address.begin(), address.begin() + 12);
    option.resize(size_t(units) * 8);
    return option;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

TEST(NAT64DiscoveryTest, ReadsPref64OptionsAndSkipsFaultyOnes) {
    // An option of another type, to be stepped over by its own length.
    const Bytes mtu{5, 1, 0, 0, 0, 0, 5, 0xdc};
    const auto options = join({
        mtu,
        pref64("64:ff9b::", 1800, 0),
        pref64("2001:db8:1:2::", 600, 1),
        pref64("2001:db8:100::", 600, 5),
        pref64("2001:db8:200::", 600, 6),          // reserved length code
        pref64("2001:db8:300::", 600, 0, 3),       // 24 bytes: not a PREF64 option
        pref64("2001:db8:400::", 0, 2),
    });
    // Codes 0, 1, 2 and 5 stand for 96, 64, 56 and 32 bits. The lifetime of 0 is kept, since it is
    // what later withdraws a prefix.
    EXPECT_EQ(NAT64Discovery::readPref64(options),
              (std::vector<NAT64Discovery::Pref64>{{prefix("64:ff9b::", 96), 1800},
                                                   {prefix("2001:db8:1:2::", 64), 600},
                                                   {prefix("2001:db8:100::", 32), 600},
                                                   {prefix("2001:db8:400::", 56), 0}}));

    // A zero length or one past the end stops the walk, keeping what came before.
    auto cut = join({pref64("64:ff9b::", 1800, 0), Bytes{38, 0, 0, 0}, pref64("2001:db8:1:2::", 600, 1)});
    EXPECT_EQ(NAT64Discovery::readPref64(cut).size(), 1u);
    // Claims 4 units, or 32 bytes, where only 8 are left.
    auto overlong = join({pref64("64:ff9b::", 1800, 0), Bytes{38, 4, 0, 0, 0, 0, 0, 0}});
    EXPECT_EQ(NAT64Discovery::readPref64(overlong).size(), 1u);
    EXPECT_TRUE(NAT64Discovery::readPref64(Bytes{38}).empty());
}

TEST(NAT64DiscoveryTest, AdvertisedPrefixesLiveTheirLifetime) {
    platform::ManualClock clock;
    // The resolver finds nothing here, so prefixes can come only from advertisements.
    NAT64Discovery discovery(clock, [](const std::string&) { return std::vector<IPv6::Address>{}; },
                             [](const IPv6::Address&) { return std::optional<std::string>(); });
    int changes = 0;
    discovery.onChange([&] { ++changes; });

    discovery.advertised("eth0", join({pref64("64:ff9b::", 80, 0), pref64("2001:db8:1:2::", 800, 1)}));
    discovery.advertised("eth0", pref64("64:ff9b::", 80, 0));  // a repeat renews, never doubles
    EXPECT_EQ(discovery.prefixes("eth0"), (std::vector<Prefix>{prefix("2001:db8:1:2::", 64), prefix("64:ff9b::", 96)}));
    EXPECT_TRUE(discovery.prefixes("wlan0").empty());
    EXPECT_EQ(changes, 2);

    // The end of the lifetime is exclusive: a prefix given 80 s is there at 79.9 and gone at 80,
    // while the one with 800 s stays.
    clock.advance(79.9);
    EXPECT_EQ(discovery.prefixes("eth0").size(), 2u);
    clock.advance(0.1);
    EXPECT_EQ(discovery.prefixes("eth0"), (std::vector<Prefix>{prefix("2001:db8:1:2::", 64)}));

    discovery.advertised("eth0", pref64("2001:db8:1:2::", 0, 1));  // lifetime 0 withdraws
    EXPECT_TRUE(discovery.prefixes("eth0").empty());
    EXPECT_EQ(discovery.failure(), std::nullopt);
}

TEST(NAT64DiscoveryTest, SynthesisPrefixesOfTheWellKnownName) {
    struct Case {
        const char* address;
        std::optional<Prefix> prefix;
    };
    const Case cases[] = {
        {"64:ff9b::c000:aa", prefix("64:ff9b::", 96)},
        {"64:ff9b::c000:ab", prefix("64:ff9b::", 96)},
        {"2001:db8:1:2:c0:0:aa00:0", prefix("2001:db8:1:2::", 64)},
        {"2001:db8:c000:aa::", prefix("2001:db8::", 32)},
        {"64:ff9b::c000:ac", std::nullopt},
        {"2001:db8::1", std::nullopt},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(NAT64Discovery::synthesisPrefix(*IPv6::parse(each.address)), each.prefix) << each.address;
    }
}

TEST(NAT64DiscoveryTest, NetworkChangesAskTheResolverOnThePool) {
    platform::ManualTimeScope time;
    // The first two share one prefix, the third holds no well-known address, and the last belongs
    // to the other interface.
    std::vector<std::string> answers{"64:ff9b::c000:aa", "64:ff9b::c000:ab", "2001:db8::1", "2001:db8:1:2:c0:0:aa00:0"};
    int questions = 0;
    NAT64Discovery discovery(
        time.clock(),
        [&](const std::string& name) {
            ++questions;
            EXPECT_EQ(name, "ipv4only.arpa");
            std::vector<IPv6::Address> addresses;
            for (const auto& text : answers) addresses.push_back(*IPv6::parse(text));
            return addresses;
        },
        [](const IPv6::Address& address) {
            // The first byte picks the interface: 0x20 begins the 2001 addresses, 0x00 those of
            // 64:ff9b.
            return std::optional<std::string>(address[0] == 0x20 ? "wlan0" : "eth0");
        });
    int changes = 0;
    discovery.onChange([&] { ++changes; });

    discovery.networkChanged();
    // The question runs on the pool, so the prefixes can be compared only after settling.
    time.settle();
    EXPECT_EQ(discovery.prefixes("eth0"), (std::vector<Prefix>{prefix("64:ff9b::", 96)}));
    EXPECT_EQ(discovery.prefixes("wlan0"), (std::vector<Prefix>{prefix("2001:db8:1:2::", 64)}));
    // Two interfaces gained a prefix, but one round of answers reports one change.
    EXPECT_EQ(changes, 1);

    discovery.networkChanged();  // the same answers change nothing
    time.settle();
    EXPECT_EQ(changes, 1);
    // An empty answer removes the prefixes that the resolver gave before.
    answers.clear();
    discovery.networkChanged();
    time.settle();
    EXPECT_TRUE(discovery.prefixes("eth0").empty());
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(questions, 3);
}

}  // namespace
