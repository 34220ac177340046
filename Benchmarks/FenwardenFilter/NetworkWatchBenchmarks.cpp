/*
 * Times three questions put to the network watch: whether a named interface is a real network, a
 * repeated routed() question, and a table() route lookup. The first two run on scripted links and
 * routes and a manual clock; the last keeps the scripted links but asks the system's own route
 * kernel and clock. In each benchmark the scripted parts are built first, because Interfaces and
 * then RouteProbe are constructed from them. One untimed question checks the answer before the
 * loop, so a wrong setup ends as a reported error and not as a figure.
 */
#include <net/if_arp.h>
#include <net/if.h>

#include <benchmark/benchmark.h>

#include "FenwardenFilter/NetworkWatch/Interfaces.h"
#include "FenwardenFilter/NetworkWatch/RouteProbe.h"
#include "Platform/Dispatch/ManualClock.h"

namespace {

using fenwarden::Interfaces;
using fenwarden::RouteProbe;

// The links Interfaces classifies: eth0 is Ethernet and up, tun0 is point-to-point with no
// hardware type and the kind "tun". Between them they give isRealNetwork() one yes and one no to
// check.
struct FixedLinks final : Interfaces::Kernel {
    std::optional<std::vector<platform::netlink::LinkRecord>> links() override {
        return std::vector<platform::netlink::LinkRecord>{{1, "lo", ARPHRD_LOOPBACK, IFF_LOOPBACK, 6, ""},
                                                         {2, "eth0", ARPHRD_ETHER, IFF_UP, 6, ""},
                                                         {3, "tun0", ARPHRD_NONE, IFF_POINTOPOINT, 0, "tun"}};
    }
    std::vector<Interfaces::Entry> entries() override { return {}; }
};

struct NoNAT64 final : Interfaces::NAT64Table {
    std::vector<fenwarden::NAT64::Prefix> prefixes(const std::string&) const override { return {}; }
    std::optional<int> failure() const override { return std::nullopt; }
};

// Ignores the address it is asked about: table() names tun0 for every one, which is where the
// "tun0" expected of routed() comes from.
struct FixedRoutes final : RouteProbe::Kernel {
    RouteProbe::Answer table(platform::ByteSpan) override { return {"tun0", std::nullopt}; }
    RouteProbe::Answer connected(platform::ByteSpan) override { return {}; }
    std::vector<Interfaces::Entry> snapshot() override { return {}; }
    std::optional<std::vector<RouteProbe::KernelRoute>> ipv4Routes() override { return std::nullopt; }
};

// Every new flow asks; the answer comes from the classified names.
void InterfacesIsRealNetwork(benchmark::State& state) {
    FixedLinks links;
    NoNAT64 nat64;
    platform::ManualClock clock;
    Interfaces interfaces(links, platform::netlink::LinkTypeHints::none(), nat64, clock,
                          platform::Logger("benchmark", "filter"));
    // Both answers are checked, since a classifier that said yes to every name would pass on eth0
    // alone.
    if (!interfaces.isRealNetwork("eth0") || interfaces.isRealNetwork("tun0")) {
        state.SkipWithError("wrong answer");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(interfaces.isRealNetwork("eth0"));
}
BENCHMARK(InterfacesIsRealNetwork)->Name("Interfaces/IsRealNetwork");

void RouteProbeRoutedCached(benchmark::State& state) {
    FixedRoutes kernel;
    FixedLinks links;
    NoNAT64 nat64;
    // Nothing here moves this clock, so what the first question leaves remembered does not age by
    // it while the loop runs.
    platform::ManualClock clock;
    Interfaces interfaces(links, platform::netlink::LinkTypeHints::none(), nat64, clock,
                          platform::Logger("benchmark", "filter"));
    platform::DynamicStore store;
    RouteProbe probe(kernel, interfaces, store, clock, platform::Logger("benchmark", "filter"));
    const std::string address = "1.1.1.1";
    if (probe.routed(address, false) != "tun0") {
        state.SkipWithError("wrong answer");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(probe.routed(address, false));
}
BENCHMARK(RouteProbeRoutedCached)->Name("RouteProbe/RoutedCached");

// One kernel route lookup over a fresh rtnetlink socket.
void RouteProbeTable(benchmark::State& state) {
    FixedLinks links;
    NoNAT64 nat64;
    Interfaces interfaces(links, platform::netlink::LinkTypeHints::none(), nat64, platform::Clock::system(),
                          platform::Logger("benchmark", "filter"));
    platform::DynamicStore store;
    RouteProbe probe(RouteProbe::Kernel::system(), interfaces, store, platform::Clock::system(),
                     platform::Logger("benchmark", "filter"));
    // Linux routes this address over lo whatever other networks the machine has, so the expected
    // answer needs no outside connection.
    const std::string address = "127.0.0.1";
    if (probe.table(address) != "lo") {
        state.SkipWithError("wrong answer");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(probe.table(address));
}
BENCHMARK(RouteProbeTable)->Name("RouteProbe/Table");

}  // namespace
