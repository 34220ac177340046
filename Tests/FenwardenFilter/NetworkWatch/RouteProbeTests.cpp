/*
 * Checks how a RouteProbe finds the interface that carries an address, the default route, the
 * owner of a local address and the host routes. Tests write routes into a fake kernel and read
 * back the probe's answers; the fake's counters tell a kept answer from a new question. Answers
 * are kept for one second of the manual clock, and asking fresh goes past them.
 */
#include <sys/socket.h>

#include <set>

#include <gtest/gtest.h>

#include "FenwardenFilter/NetworkWatch/RouteProbe.h"
#include "FenwardenFilter/NetworkWatch/RoutingSocket.h"
#include "Platform/Dispatch/ManualClock.h"
#include "Platform/Logging/LogCapture.h"

namespace {

using fenwarden::RouteProbe;
using fenwarden::RoutingSocket;
using platform::Bytes;

// Each byte ends in a dot, the last one too, so map keys need that final dot to be found.
std::string textOf(platform::ByteSpan address) {
    std::string text;
    for (const uint8_t byte : address) text += std::to_string(byte) + ".";
    return text;
}

// Gives the probe whatever a test stored. An address without an entry gives no route, and no
// failure unless one was set, which is how an unreachable address looks.
struct FakeKernel final : RouteProbe::Kernel {
    // Routes by the address bytes written as "1.1.1.1." (IPv6 as 16 numbers).
    std::map<std::string, std::string> tableRoutes;
    std::map<std::string, std::string> connectedRoutes;
    std::optional<RouteProbe::Failure> tableFailure;
    std::optional<RouteProbe::Failure> connectFailure;
    std::vector<fenwarden::Interfaces::Entry> entries;
    std::vector<RouteProbe::KernelRoute> routes;
    int tableQuestions = 0;
    int dumps = 0;

    RouteProbe::Answer table(platform::ByteSpan address) override {
        ++tableQuestions;
        return {find(tableRoutes, address), tableFailure};
    }
    RouteProbe::Answer connected(platform::ByteSpan address) override {
        return {find(connectedRoutes, address), connectFailure};
    }
    std::vector<fenwarden::Interfaces::Entry> snapshot() override { return entries; }
    std::optional<std::vector<RouteProbe::KernelRoute>> ipv4Routes() override {
        ++dumps;
        return routes;
    }

    static std::optional<std::string> find(const std::map<std::string, std::string>& routes,
                                           platform::ByteSpan address) {
        const auto found = routes.find(textOf(address));
        if (found == routes.end()) return std::nullopt;
        return found->second;
    }
};

// Names outside the set, such as `tun4` or `lo`, are not real networks, and the probe takes them
// for tunnels.
struct FakeNetworks final : fenwarden::RealNetworkCheck {
    std::set<std::string> real{"eth0", "wlan0"};
    bool isRealNetwork(const std::string& name) override { return real.contains(name); }
};

const std::string cloudflare = "1.1.1.1.";
const std::string google = "8.8.8.8.";
const std::string cloudflare6 = "38.6.71.0.71.0.0.0.0.0.0.0.0.0.17.17.";

struct RouteProbeTest : testing::Test {
    FakeKernel kernel;
    FakeNetworks networks;
    platform::DynamicStore store;
    platform::ManualClock clock;
    RouteProbe probe{kernel, networks, store, clock, platform::Logger("test", "filter")};

    void setPrimary(const std::string& interface) {
        store.setValue("State:/Network/Global/IPv4", {{"PrimaryInterface", interface}});
    }
};

TEST_F(RouteProbeTest, RoutesAreCachedForOneSecondNoneIncluded) {
    kernel.tableRoutes[cloudflare] = "tun0";
    EXPECT_EQ(probe.routed("1.1.1.1", false), "tun0");
    kernel.tableRoutes[cloudflare] = "eth0";
    EXPECT_EQ(probe.routed("1.1.1.1", false), "tun0");
    EXPECT_EQ(kernel.tableQuestions, 1);
    EXPECT_EQ(probe.routed("1.1.1.1", true), "eth0");  // fresh asks and replaces
    EXPECT_EQ(probe.routed("1.1.1.1", false), "eth0");
    EXPECT_EQ(kernel.tableQuestions, 2);

    // Having no route is an answer too, and is kept as long as any other.
    EXPECT_EQ(probe.routed("192.0.2.1", false), std::nullopt);
    kernel.tableRoutes["192.0.2.1."] = "eth0";
    EXPECT_EQ(probe.routed("192.0.2.1", false), std::nullopt);
    clock.advance(1);
    EXPECT_EQ(probe.routed("192.0.2.1", false), "eth0");

    // The lookup falls back to the connected socket, and forgetting asks again.
    kernel.connectedRoutes["192.0.2.9."] = "wlan0";
    EXPECT_EQ(probe.routed("192.0.2.9", false), "wlan0");
    // Removing the route alone would change nothing within the second; forget drops the kept
    // answer.
    kernel.connectedRoutes.clear();
    probe.forget("192.0.2.9");
    EXPECT_EQ(probe.routed("192.0.2.9", false), std::nullopt);
}

TEST_F(RouteProbeTest, TheCacheIsEmptiedWhenItWouldPassItsBound) {
    // Index 256 carries into the third number, so these are 257 different addresses, all kept at
    // one clock time.
    for (int index = 0; index < 257; ++index) probe.routed("10.0." + std::to_string(index / 256) + "." +
                                                           std::to_string(index % 256), false);
    const int asked = kernel.tableQuestions;
    probe.routed("10.0.0.5", false);  // still held
    EXPECT_EQ(kernel.tableQuestions, asked);
    probe.routed("10.2.0.1", false);  // the 258th empties the cache first
    probe.routed("10.0.0.5", false);
    // One question for the new address and one for .5, which went with the rest; the clock never
    // moved, so age plays no part.
    EXPECT_EQ(kernel.tableQuestions, asked + 2);
}

TEST_F(RouteProbeTest, DefaultRouteByPrimaryInterfaceAndSamples) {
    struct Case {
        const char* name;
        std::optional<std::string> primary;
        std::map<std::string, std::string> routes;
        std::optional<std::string> expected;
    };
    // A tunnel as primary interface decides alone. Otherwise the samples are asked, and one that
    // goes through a tunnel wins over a real primary: in the fifth row eth0 is primary and carries
    // the first sample, but the second leaves by tun4.
    const Case cases[] = {
        {"tunnel beside a real primary", "eth0", {{cloudflare, "tun4"}}, "tun4"},
        {"tunnel primary needs no probe", "tun4", {{cloudflare, "eth0"}}, "tun4"},
        {"everything real", "eth0", {{cloudflare, "eth0"}, {google, "eth0"}, {cloudflare6, "eth0"}}, "eth0"},
        {"only the IPv6 sample routed", std::nullopt, {{cloudflare6, "eth0"}}, "eth0"},
        {"the second sample's tunnel", "eth0", {{cloudflare, "eth0"}, {google, "tun4"}}, "tun4"},
        {"nothing at all", std::nullopt, {}, std::nullopt},
    };
    for (const auto& each : cases) {
        if (each.primary) {
            setPrimary(*each.primary);
        } else {
            store.removeValue("State:/Network/Global/IPv4");
        }
        kernel.tableRoutes = each.routes;
        // Asked fresh, as the clock stands still between rows and the previous answer would be
        // given again.
        EXPECT_EQ(probe.defaultRoute(true), each.expected) << each.name;
    }
}

TEST_F(RouteProbeTest, DefaultRouteIsCachedAndNamesTheTunnel) {
    setPrimary("tun4");
    EXPECT_TRUE(probe.defaultIsTunnel());
    setPrimary("eth0");
    EXPECT_TRUE(probe.defaultIsTunnel());  // within the second
    clock.advance(1);
    EXPECT_FALSE(probe.defaultIsTunnel());
    EXPECT_TRUE(probe.isTunnel("lo"));
    EXPECT_FALSE(probe.isTunnel("wlan0"));

    // The IPv6 key answers when the IPv4 key has no primary interface.
    store.removeValue("State:/Network/Global/IPv4");
    store.setValue("State:/Network/Global/IPv6", {{"PrimaryInterface", "wlan0"}});
    EXPECT_EQ(probe.primaryInterface(), "wlan0");
}

TEST_F(RouteProbeTest, OwnersOfAddresses) {
    // The packet entry has no address bytes, so the lookup has to go past it to the eth0 entry
    // behind it.
    kernel.entries = {{"eth0", 0, AF_PACKET, {}, 6},
                      {"eth0", 0, AF_INET, Bytes{10, 0, 0, 2}, {}},
                      {"tun0", 0, AF_INET6, Bytes{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, {}}};
    EXPECT_EQ(probe.interfaceOwning("10.0.0.2", false), "eth0");
    EXPECT_EQ(probe.interfaceOwning("fd00::2", false), "tun0");
    for (const char* nothing : {"0.0.0.0", "::", "example", "10.0.0.3"}) {
        EXPECT_EQ(probe.interfaceOwning(nothing, false), std::nullopt) << nothing;
    }
}

TEST_F(RouteProbeTest, UnspecifiedAddresses) {
    // The text is parsed rather than compared, as the third spelling shows, and text that is no
    // address counts as unspecified.
    for (const char* text : {"0.0.0.0", "::", "0:0::0", "example"}) EXPECT_TRUE(RouteProbe::isUnspecified(text)) << text;
    for (const char* text : {"10.0.0.1", "fe80::1"}) EXPECT_FALSE(RouteProbe::isUnspecified(text)) << text;
}

TEST_F(RouteProbeTest, RealHostRoutesAreStaticGatewayRoutesToOneAddressNotOurOwn) {
    constexpr int32_t staticGateway = RoutingSocket::gatewayFlag | RoutingSocket::staticFlag;
    // Only the second and third rows qualify. The first carries the steering flag, the fourth
    // isn't static, the fifth is cloned, the sixth covers a /24 and the last has no interface.
    kernel.routes = {
        {{203, 0, 113, 1}, 32, staticGateway | RoutingSocket::hostFlag | RouteProbe::steeringFlag, "eth0"},
        {{203, 0, 113, 2}, 32, staticGateway | RoutingSocket::hostFlag, "eth0"},
        {{203, 0, 113, 3}, 32, staticGateway | RoutingSocket::hostFlag, "tun0"},
        {{203, 0, 113, 4}, 32, RoutingSocket::gatewayFlag | RoutingSocket::hostFlag, "eth0"},
        {{203, 0, 113, 5}, 32, staticGateway | RoutingSocket::hostFlag | RoutingSocket::clonedFlag, "eth0"},
        {{203, 0, 113, 0}, 24, staticGateway, "eth0"},
        {{203, 0, 113, 6}, 32, staticGateway | RoutingSocket::hostFlag, std::nullopt},
    };
    // Addresses are numbers with the first byte highest: 203, 0, 113, 2 is 0xCB, 0x00, 0x71, 0x02.
    EXPECT_EQ(probe.hostRoutes(), (std::vector<RouteProbe::HostRoute>{{0xCB007102, "eth0"}, {0xCB007103, "tun0"}}));
    EXPECT_FALSE(probe.hasRealHostRoute("203.0.113.1"));
    EXPECT_TRUE(probe.hasRealHostRoute("203.0.113.2"));
    // The route exists but leaves by a tunnel, so it isn't a real one.
    EXPECT_FALSE(probe.hasRealHostRoute("203.0.113.3"));
    EXPECT_FALSE(probe.hasRealHostRoute("2001:db8::2"));
    // The calls above share one dump, kept for a second like the single routes.
    EXPECT_EQ(kernel.dumps, 1);
    clock.advance(1);
    probe.hostRoutes();
    EXPECT_EQ(kernel.dumps, 2);
}

TEST_F(RouteProbeTest, OnlyTheFirstFailureIsLogged) {
    platform::LogCapture capture;
    kernel.connectedRoutes.clear();
    EXPECT_EQ(probe.interfaceFor("192.0.2.1"), std::nullopt);  // unreachable: no failure
    // Both ways of asking now fail, and the table's failure, which comes first, is the one logged;
    // EMFILE is 24 on Linux.
    kernel.tableFailure = RouteProbe::Failure{"route socket", EMFILE};
    kernel.connectFailure = RouteProbe::Failure{"connect", EACCES};
    EXPECT_EQ(probe.routed("192.0.2.1", true), std::nullopt);
    EXPECT_EQ(probe.routed("192.0.2.1", true), std::nullopt);
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"route probe: route socket failed, errno 24"}));
}

TEST(RouteProbeSequenceTest, NumbersAreSharedAndIncreasing) {
    // Other callers in the process may have drawn numbers before, so only the step of one is
    // fixed, not the start.
    const uint32_t first = RouteProbe::sequence();
    EXPECT_GE(first, 1u);
    EXPECT_EQ(RouteProbe::sequence(), first + 1);
}

}  // namespace
