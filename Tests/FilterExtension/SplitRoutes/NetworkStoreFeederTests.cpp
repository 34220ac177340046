/*
 * Checks how link facts turn into dynamic store entries, how repeated renewals merge those entries
 * into a store that others also write, and how DHCP lease text yields name servers. Facts are
 * built by hand and reach the feeder either directly, through the static entries(), or through a
 * scripted source that renew() reads. The lease test parses strings first, then looks up real
 * files in two temporary folders.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "FilterExtension/SplitRoutes/NetworkStoreFeeder.h"
#include "Support/TemporaryFolder.h"

namespace {

using fenwarden::NetworkStoreFeeder;
using platform::Bytes;
using platform::DynamicStore;
using Json = DynamicStore::Dictionary;
using Facts = NetworkStoreFeeder::Facts;

// Hands renew() whatever the test last put in facts; an empty optional stands for facts that could
// not be read.
class ScriptedSource final : public NetworkStoreFeeder::Source {
public:
    std::optional<Facts> facts;
    std::optional<Facts> read() override { return facts; }
};

const Bytes gateway6{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

Facts twoLinks() {
    Facts facts;
    // eth0 has two IPv4 rows, at 100 and 900. The lower one decides both its router and its place,
    // so the order comes out as ppp0 (50), eth0 (100), wlan0 (600). ppp0 has no gateway, and its
    // service gets no Router field.
    facts.ipv4 = {{"wlan0", {192, 168, 2, 1}, 600}, {"eth0", {192, 168, 1, 1}, 100}, {"eth0", {10, 0, 0, 1}, 900},
                  {"ppp0", {}, 50}};
    facts.ipv6 = {{"eth0", gateway6, 1024}};
    facts.leaseServers = {{"eth0", {10, 0, 0, 53, 8, 8, 8, 8}}};
    return facts;
}

TEST(NetworkStoreFeeder, LinkFactsBecomeServices) {
    const auto entries = NetworkStoreFeeder::entries(twoLinks());
    const std::map<std::string, Json> expected{
        {"Setup:/Network/Global/IPv4", {{"ServiceOrder", {"ppp0", "eth0", "wlan0"}}}},
        {"State:/Network/Service/eth0/IPv4", {{"InterfaceName", "eth0"}, {"Router", "192.168.1.1"}}},
        {"State:/Network/Service/eth0/IPv6", {{"InterfaceName", "eth0"}, {"Router", "fe80::1%eth0"}}},
        {"State:/Network/Service/eth0/DHCP", {{"Option_6", Json::binary({10, 0, 0, 53, 8, 8, 8, 8})}}},
        {"State:/Network/Service/wlan0/IPv4", {{"InterfaceName", "wlan0"}, {"Router", "192.168.2.1"}}},
        {"State:/Network/Service/ppp0/IPv4", {{"InterfaceName", "ppp0"}}},
    };
    EXPECT_EQ(entries, expected);
}

TEST(NetworkStoreFeeder, RenewalKeepsOtherSourcesFieldsAndDropsLinksThatWent) {
    DynamicStore store;
    ScriptedSource source;
    NetworkStoreFeeder feeder(store, source);
    // Neither value comes from the feeder: the DNS entity must survive untouched, and Other must
    // stay beside the ServiceOrder merged into the same key.
    store.setValue("State:/Network/Service/eth0/DNS", {{"ServerAddresses", {"10.0.0.53"}}});
    store.setValue("Setup:/Network/Global/IPv4", {{"Other", true}});

    source.facts = twoLinks();
    feeder.renew();
    EXPECT_EQ(store.value("State:/Network/Service/wlan0/IPv4"),
              (Json{{"InterfaceName", "wlan0"}, {"Router", "192.168.2.1"}}));

    // eth0 loses its gateway, wlan0 and its lease go; unreadable facts change nothing.
    Facts fewer;
    fewer.ipv4 = {{"eth0", {}, 100}};
    source.facts = fewer;
    feeder.renew();
    // Without facts the feeder keeps its last entries; taking this for an empty list of links
    // would drop eth0 as well.
    source.facts.reset();
    feeder.renew();
    EXPECT_EQ(store.value("State:/Network/Service/eth0/IPv4"), (Json{{"InterfaceName", "eth0"}}));
    EXPECT_FALSE(store.value("State:/Network/Service/wlan0/IPv4"));
    EXPECT_FALSE(store.value("State:/Network/Service/eth0/IPv6"));
    EXPECT_FALSE(store.value("State:/Network/Service/eth0/DHCP"));
    EXPECT_EQ(store.value("State:/Network/Service/eth0/DNS"), (Json{{"ServerAddresses", {"10.0.0.53"}}}));
    EXPECT_EQ(store.value("Setup:/Network/Global/IPv4"), (Json{{"Other", true}, {"ServiceOrder", {"eth0"}}}));
}

TEST(NetworkStoreFeeder, LeasesGiveTheirIPv4NameServers) {
    struct Case {
        const char* name;
        const char* text;
        Bytes servers;
    };
    const Case cases[] = {
        {"networkd", "# This is private data.\nADDRESS=10.0.0.7\nDNS=10.0.0.53 8.8.8.8\nNTP=10.0.0.1\n",
         {10, 0, 0, 53, 8, 8, 8, 8}},
        {"IPv6 and junk skipped", "DNS=2001:db8::1 bogus 10.0.0.53 10.0.0\n", {10, 0, 0, 53}},
        {"dhclient, last lease holds",
         "lease {\n  option domain-name-servers 1.1.1.1;\n}\nlease {\n  option domain-name-servers 10.0.0.53,9.9.9.9;\n}\n",
         {10, 0, 0, 53, 9, 9, 9, 9}},
        {"none", "ADDRESS=10.0.0.7\n", {}},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(NetworkStoreFeeder::serversOfLease(each.text), each.servers) << each.name;
    }

    testsupport::TemporaryFolder networkd("networkd");
    testsupport::TemporaryFolder manager("manager");
    std::ofstream(networkd.path() / "7") << "DNS=10.0.0.53\n";
    std::ofstream(manager.path() / "internal-4f1c-eth1.lease") << "DNS=10.1.0.53\n";
    std::ofstream(manager.path() / "dhclient-4f1c-eth10.lease") << "option domain-name-servers 10.2.0.53;\n";
    const NetworkStoreFeeder::LeaseFolders folders{networkd.path().string(), manager.path().string()};
    // eth0 is found by its index, as the file named 7. The first folder has no 8 or 9, so the next
    // two come from the second folder by the interface name that ends the file name. eth1 and
    // eth10 are both there because a loose match on eth1 could pick up the lease of eth10.
    EXPECT_EQ(NetworkStoreFeeder::leaseServers(folders, "eth0", 7), (Bytes{10, 0, 0, 53}));
    EXPECT_EQ(NetworkStoreFeeder::leaseServers(folders, "eth1", 8), (Bytes{10, 1, 0, 53}));
    EXPECT_EQ(NetworkStoreFeeder::leaseServers(folders, "eth10", 9), (Bytes{10, 2, 0, 53}));
    EXPECT_EQ(NetworkStoreFeeder::leaseServers(folders, "eth2", 10), std::nullopt);
}

}  // namespace
