/*
 * Tests how interfaces are classified from the kernel's link records and how NAT64 prefixes are
 * collected from them. Two fakes supply the data: one counts how often links are read, which makes
 * the caching visible, and the other holds prefixes by interface name. A manual clock moves the
 * cache's age, and a log capture shows that repeated results are logged once.
 */
#include <net/if_arp.h>
#include <net/if.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "FenwardenFilter/NetworkWatch/Interfaces.h"
#include "FenwardenRules/Addresses/IPv6.h"
#include "Platform/Dispatch/ManualClock.h"
#include "Platform/Logging/LogCapture.h"

namespace {

using fenwarden::Interfaces;
using fenwarden::NAT64::Prefix;
using platform::netlink::LinkRecord;

// dumps goes up before the failure is decided, so failed reads are counted too.
struct FakeKernel final : Interfaces::Kernel {
    std::vector<LinkRecord> linkRecords;
    std::vector<Interfaces::Entry> addressEntries;
    int dumps = 0;
    bool fails = false;

    std::optional<std::vector<LinkRecord>> links() override {
        ++dumps;
        if (fails) return std::nullopt;
        return linkRecords;
    }
    std::vector<Interfaces::Entry> entries() override { return addressEntries; }
};

struct FakeNAT64 final : Interfaces::NAT64Table {
    std::map<std::string, std::vector<Prefix>> table;
    std::optional<int> error;

    std::vector<Prefix> prefixes(const std::string& interface) const override {
        const auto found = table.find(interface);
        return found == table.end() ? std::vector<Prefix>{} : found->second;
    }
    std::optional<int> failure() const override { return error; }
};

// Both results are dereferenced unchecked, so pass only valid IPv6 text and a prefix length that
// fromBytes accepts.
Prefix prefix(const char* text, int length) {
    return *Prefix::fromBytes(*fenwarden::IPv6::parse(text), length);
}

// interfaces comes after the objects it is built from, so they exist before it and outlive it.
// Tests change the fakes and the clock afterwards and see the effect through it.
struct InterfacesFixture : testing::Test {
    FakeKernel kernel;
    FakeNAT64 nat64;
    platform::ManualClock clock;
    Interfaces interfaces{kernel, platform::netlink::LinkTypeHints::none(), nat64, clock,
                          platform::Logger("test", "filter")};

    void SetUp() override {
        kernel.linkRecords = {{1, "lo", ARPHRD_LOOPBACK, IFF_LOOPBACK, 6, ""},
                              {2, "eth0", ARPHRD_ETHER, IFF_BROADCAST, 6, ""},
                              {3, "tun0", ARPHRD_NONE, IFF_POINTOPOINT, 0, "tun"}};
    }
};

using InterfacesCacheTest = InterfacesFixture;
using InterfacesNAT64Test = InterfacesFixture;

TEST_F(InterfacesCacheTest, KnownNamesRefreshAfterFiveSecondsAndNotBefore) {
    EXPECT_TRUE(interfaces.isRealNetwork("eth0"));
    EXPECT_FALSE(interfaces.isRealNetwork("tun0"));
    EXPECT_FALSE(interfaces.isRealNetwork("lo"));
    // Three names were asked for and one read served them all, since a read brings in the whole
    // list.
    EXPECT_EQ(kernel.dumps, 1);

    // Index 1 is eth0. Point-to-point links don't count as real networks, so the answer changes as
    // soon as the list is read again.
    kernel.linkRecords[1].flags |= IFF_POINTOPOINT;
    clock.advance(5);
    EXPECT_TRUE(interfaces.isRealNetwork("eth0"));  // 5 s is not yet older than 5 s
    EXPECT_EQ(kernel.dumps, 1);
    clock.advance(0.001);
    EXPECT_FALSE(interfaces.isRealNetwork("eth0"));
    EXPECT_EQ(kernel.dumps, 2);
}

// A name missing from the cache forces a read each time. The total of 5 is two for the unknown
// eth9, one when it appears, none for kind(), which finds it cached, and two failed ones.
TEST_F(InterfacesCacheTest, UnknownNamesAndFailedDumpsReadEveryTime) {
    EXPECT_FALSE(interfaces.isRealNetwork("eth9"));
    EXPECT_FALSE(interfaces.isRealNetwork("eth9"));
    EXPECT_EQ(kernel.dumps, 2);

    // A new link is seen at once.
    kernel.linkRecords.push_back({4, "eth9", ARPHRD_ETHER, IFF_UP, 6, "veth"});
    EXPECT_TRUE(interfaces.isRealNetwork("eth9"));
    EXPECT_EQ(interfaces.kind("eth9"), platform::netlink::LinkKind::wired);

    kernel.fails = true;
    clock.advance(6);
    // The last good list said true for eth0. Once it is older than five seconds and the read
    // fails, the answer is false and the old list isn't used.
    EXPECT_FALSE(interfaces.isRealNetwork("eth0"));
    EXPECT_FALSE(interfaces.isRealNetwork("eth0"));
    EXPECT_EQ(kernel.dumps, 5);
}

TEST_F(InterfacesNAT64Test, PrefixesInNameOrderOnceEachWithTheirLines) {
    platform::LogCapture capture;
    // wlan0 is listed first, yet the result starts with eth0's prefix because names are sorted.
    // The /64 on both interfaces is kept once, eth0's two entries don't double it, and the
    // loopback's prefix is left out although the table has one.
    kernel.addressEntries = {{"wlan0", IFF_UP, AF_INET6, {}, {}}, {"lo", IFF_LOOPBACK, AF_INET6, {}, {}},
                             {"eth0", IFF_UP, AF_PACKET, {}, 6}, {"eth0", IFF_UP, AF_INET6, {}, {}}};
    nat64.table = {{"wlan0", {prefix("64:ff9b::", 96), prefix("2001:db8:64::", 64)}},
                   {"eth0", {prefix("2001:db8:64::", 64)}},
                   {"lo", {prefix("2001:db8:1::", 96)}}};

    const std::vector<Prefix> expected{prefix("2001:db8:64::", 64), prefix("64:ff9b::", 96)};
    EXPECT_EQ(interfaces.nat64Prefixes(), expected);
    // The second call returns the same list and adds no line; only the change to an empty table is
    // logged again.
    EXPECT_EQ(interfaces.nat64Prefixes(), expected);
    nat64.table.clear();
    EXPECT_TRUE(interfaces.nat64Prefixes().empty());
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{"NAT64 prefixes: 2001:db8:64::/64, 64:ff9b::/96", "NAT64 prefixes: none"}));
}

TEST_F(InterfacesNAT64Test, SocketFailureIsLoggedOnce) {
    platform::LogCapture capture;
    // EACCES is 13 on Linux, the number expected in the line. The failure lasts through both calls
    // but is logged at the first only.
    nat64.error = EACCES;
    EXPECT_TRUE(interfaces.nat64Prefixes().empty());
    EXPECT_TRUE(interfaces.nat64Prefixes().empty());
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"NAT64 prefixes: cannot read, errno 13"}));
}

}  // namespace
