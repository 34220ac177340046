/*
 * Covers how the physical network is picked from the dynamic store, which name servers it offers,
 * and which interfaces count as tunnels judging by their routes. The store tests write service
 * entities, then have Network::current() read them back with a fixed table of fake links. The
 * tunnel test passes kernel routes straight to SplitRoutes::tunnels() with the same links. Most
 * tests are tables of cases, with a fresh store and fresh links for each case so that nothing
 * carries over.
 */
#include <gtest/gtest.h>

#include <map>

#include "FilterExtension/SplitRoutes/SplitRoutes.h"

namespace {

using fenwarden::IPNetwork;
using fenwarden::KernelRoutes;
using fenwarden::SplitRoutes;
using platform::Bytes;
using platform::DynamicStore;
using Json = DynamicStore::Dictionary;

// Links by name: index, real network or tunnel.
class FakeLinks final : public SplitRoutes::Links {
public:
    struct Link {
        uint32_t index = 0;
        bool real = false;
    };
    std::map<std::string, Link> links;

    bool isRealNetwork(const std::string& name) override { return links.contains(name) && links[name].real; }
    // The complement of isRealNetwork(), so lo and names absent from the table count as tunnels
    // here too.
    bool isTunnel(const std::string& name) override { return !isRealNetwork(name); }
    // 0 means no index, both for an unknown name and for the entry called noindex.
    uint32_t index(const std::string& name) override { return links.contains(name) ? links[name].index : 0; }
    std::optional<std::string> name(uint32_t index) override {
        for (const auto& [name, link] : links) {
            if (link.index == index) return name;
        }
        return std::nullopt;
    }
};

FakeLinks standardLinks() {
    FakeLinks links;
    links.links = {{"eth0", {2, true}}, {"wlan0", {3, true}}, {"tun0", {4, false}}, {"lo", {1, false}},
                   {"noindex", {0, true}}, {"wg0", {5, false}}};
    return links;
}

// Writes one entity of one service; service A with entity IPv4 becomes
// State:/Network/Service/A/IPv4.
void set(DynamicStore& store, const std::string& service, const char* entity, Json value) {
    store.setValue("State:/Network/Service/" + service + "/" + entity, std::move(value));
}

TEST(PhysicalNetwork, CurrentTakesTheFirstUsableServiceInOrder) {
    struct Case {
        const char* name;
        std::function<void(DynamicStore&)> fill;
        std::optional<std::string> interface;
    };
    const Json eth0v4{{"InterfaceName", "eth0"}, {"Router", "192.168.1.1"}};
    const Case cases[] = {
        {"nothing in the store", [](DynamicStore&) {}, std::nullopt},
        {"the first ordered service has no router",
         [&](DynamicStore& store) {
             // A comes first but has no Router, so the choice passes to B and its eth0.
             store.setValue("Setup:/Network/Global/IPv4", {{"ServiceOrder", {"A", "B"}}});
             set(store, "A", "IPv4", {{"InterfaceName", "wlan0"}});
             set(store, "B", "IPv4", eth0v4);
         },
         "eth0"},
        {"services outside the order come after it, by identifier",
         [&](DynamicStore& store) {
             // Z leads the order but sits on a tunnel, so it is passed over. C and D are not
             // listed and follow by identifier, so C wins although D was stored first.
             store.setValue("Setup:/Network/Global/IPv4", {{"ServiceOrder", {"Z"}}});
             set(store, "Z", "IPv4", {{"InterfaceName", "tun0"}, {"Router", "10.8.0.1"}});
             set(store, "D", "IPv4", eth0v4);
             set(store, "C", "IPv4", {{"InterfaceName", "wlan0"}, {"Router", "192.168.2.1"}});
         },
         "wlan0"},
        {"an interface without an index is skipped",
         [&](DynamicStore& store) {
             set(store, "A", "IPv4", {{"InterfaceName", "noindex"}, {"Router", "10.0.0.1"}});
             set(store, "B", "IPv4", eth0v4);
         },
         "eth0"},
        {"an IPv4 entity without a name hides the IPv6 one",
         [&](DynamicStore& store) {
             set(store, "A", "IPv4", {{"Router", "10.0.0.1"}});
             set(store, "A", "IPv6", {{"InterfaceName", "wlan0"}, {"Router", "fe80::1%wlan0"}});
         },
         std::nullopt},
        {"ill-typed values read as absent",
         [&](DynamicStore& store) {
             // A plain string is no service order, so the services are tried as A, B, C. A has a
             // number for its name and B a list for its router, which leaves C.
             store.setValue("Setup:/Network/Global/IPv4", {{"ServiceOrder", "B"}});
             set(store, "A", "IPv4", {{"InterfaceName", 7}, {"Router", "10.0.0.1"}});
             set(store, "B", "IPv4", {{"InterfaceName", "wlan0"}, {"Router", {"10.0.0.1"}}});
             set(store, "C", "IPv4", eth0v4);
         },
         "eth0"},
    };
    for (const auto& each : cases) {
        DynamicStore store;
        auto links = standardLinks();
        each.fill(store);
        const auto network = SplitRoutes::Network::current(store, links);
        // Reduces the result to its interface name, so that finding no network compares equal to a
        // case that expects none.
        EXPECT_EQ(network ? std::optional(network->interface) : std::nullopt, each.interface) << each.name;
    }
}

TEST(PhysicalNetwork, CurrentReadsRoutersAndNameServers) {
    DynamicStore store;
    auto links = standardLinks();
    set(store, "S", "IPv4", {{"InterfaceName", "eth0"}, {"Router", "192.168.1.1"}});
    set(store, "S", "IPv6", {{"InterfaceName", "eth0"}, {"Router", "fe80::1%eth0"}});
    set(store, "S", "DNS", {{"ServerAddresses", {"192.168.1.1", "9.9.9.9"}}});
    set(store, "S", "DHCP", {{"Option_6", Json::binary({10, 0, 0, 1, 8, 8, 8, 8})}});
    const auto network = SplitRoutes::Network::current(store, links);
    ASSERT_TRUE(network);
    // The scope %eth0 is gone from the IPv6 router, which is kept as its 16 bytes. Servers from
    // the DNS entity and those from the DHCP option stay in separate lists, because servers()
    // treats them differently.
    EXPECT_EQ(*network, (SplitRoutes::Network{"eth0", 2, Bytes{192, 168, 1, 1},
                                              Bytes{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                                              {"192.168.1.1", "9.9.9.9"}, {"10.0.0.1", "8.8.8.8"}}));
}

TEST(PhysicalNetwork, GivenServersAreWholeGroupsOfFourBytes) {
    struct Case {
        Bytes option;
        std::vector<std::string> servers;
    };
    const Case cases[] = {
        {{10, 0, 0, 1}, {"10.0.0.1"}},
        {{10, 0, 0, 1, 8, 8, 8, 8}, {"10.0.0.1", "8.8.8.8"}},
        {{10, 0, 0, 1, 10, 0}, {"10.0.0.1"}},  // a group cut short is no server
        {{}, {}},
    };
    for (const auto& each : cases) {
        DynamicStore store;
        auto links = standardLinks();
        set(store, "S", "IPv4", {{"InterfaceName", "eth0"}, {"Router", "192.168.1.1"}});
        set(store, "S", "DHCP", {{"Option_6", Json::binary(each.option)}});
        // The result is used without a check, which holds because each store has a usable eth0
        // service whatever the option contains.
        EXPECT_EQ(SplitRoutes::Network::current(store, links)->givenServers, each.servers) << each.option.size();
    }
    // Option 6 as anything but bytes is no option.
    DynamicStore store;
    auto links = standardLinks();
    set(store, "S", "IPv4", {{"InterfaceName", "eth0"}, {"Router", "192.168.1.1"}});
    set(store, "S", "DHCP", {{"Option_6", {10, 0, 0, 1}}});
    EXPECT_TRUE(SplitRoutes::Network::current(store, links)->givenServers.empty());
}

TEST(PhysicalNetwork, ServersLeaveOutTheGlobalOnesUnlessNothingRemains) {
    SplitRoutes::Network network{"eth0", 2, Bytes{192, 168, 1, 1}, std::nullopt, {"192.168.1.1", "9.9.9.9"},
                                 {"10.0.0.1"}};
    EXPECT_EQ(network.servers({"9.9.9.9"}), (std::vector<std::string>{"192.168.1.1"}));
    EXPECT_EQ(network.servers({}), (std::vector<std::string>{"192.168.1.1", "9.9.9.9"}));
    // Both own servers are global now, so the DHCP list takes their place.
    EXPECT_EQ(network.servers({"9.9.9.9", "192.168.1.1"}), (std::vector<std::string>{"10.0.0.1"}));
    network.givenServers.clear();
    EXPECT_TRUE(network.servers({"9.9.9.9", "192.168.1.1"}).empty());
}

TEST(PhysicalNetwork, GlobalServers) {
    DynamicStore store;
    EXPECT_TRUE(SplitRoutes::globalServers(store).empty());
    store.setValue("State:/Network/Global/DNS", {{"ServerAddresses", {"1.1.1.1", "2606:4700::1111"}}});
    EXPECT_EQ(SplitRoutes::globalServers(store), (std::vector<std::string>{"1.1.1.1", "2606:4700::1111"}));
    // A single string in place of a list reads as no servers, even though the text is a valid
    // address.
    store.setValue("State:/Network/Global/DNS", {{"ServerAddresses", "1.1.1.1"}});
    EXPECT_TRUE(SplitRoutes::globalServers(store).empty());
}

// Builds a route from an address and a prefix length. The address goes through its bytes because
// fromAddress() takes no prefix; value() throws if the pair is not a valid network, so a mistyped
// case fails at once.
KernelRoutes::Entry route(const char* address, int prefix, uint32_t interface) {
    return {IPNetwork::fromBytes(IPNetwork::fromAddress(address)->bytes(), prefix).value(), interface, std::nullopt, 0};
}

// Each case gives the interfaces expected as tunnels and, among them, those whose routes cover at
// least half of the address space. For IPv4 a /8 is wide enough to make a tunnel but is far from
// half, while two /1 routes add up to all of it. For IPv6 the width limit lies between /16 and
// /17, and the half is measured within 2000::/3: a /4 is half of it, a /5 a quarter.
TEST(TunnelDetection, WideOrHalfTheSpace) {
    using Set = std::set<uint32_t>;
    struct Case {
        const char* name;
        std::vector<KernelRoutes::Entry> routes;
        Set tunnels;
        Set pieced;
    };
    const Case cases[] = {
        {"two halves", {route("0.0.0.0", 1, 4), route("128.0.0.0", 1, 4)}, {4}, {4}},
        {"a /16 only", {route("10.1.0.0", 16, 4)}, {}, {}},
        {"a /8 only", {route("10.0.0.0", 8, 4)}, {4}, {}},
        {"a default route", {route("0.0.0.0", 0, 4)}, {4}, {4}},
        {"loopback never", {route("0.0.0.0", 0, 1)}, {}, {}},
        {"a real network never", {route("0.0.0.0", 0, 2)}, {}, {}},
        {"an index without a link", {route("0.0.0.0", 0, 99)}, {}, {}},
        {"IPv6 /16 is wide", {route("2001::", 16, 5)}, {5}, {}},
        {"IPv6 /17 is not", {route("2001::", 17, 5)}, {}, {}},
        {"half of 2000::/3", {route("2000::", 4, 5)}, {5}, {5}},
        {"a quarter of 2000::/3", {route("2000::", 5, 5)}, {5}, {}},
        {"outside 2000::/3 counts only as wide", {route("fc00::", 7, 5)}, {5}, {}},
    };
    for (const auto& each : cases) {
        auto links = standardLinks();
        // FakeLinks calls lo a tunnel, so the loopback case passes only if tunnels() rules it out
        // by itself. Index 99 has no name at all and must be ignored.
        EXPECT_EQ(SplitRoutes::tunnels(each.routes, links), (SplitRoutes::Tunnels{each.tunnels, each.pieced}))
            << each.name;
    }
}

}  // namespace
