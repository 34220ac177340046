/*
 * Measures three operations of split routing against fake neighbours: taking in a DNS answer,
 * deciding whether a flow must be refused entry to the tunnel, and a planning pass with nothing
 * new to plan. The first two share `RoutedWorld`, which writes the tables directly through the
 * test access; the third starts the routes with a policy and lets passes fill the tables. Each one
 * reports a counter of route work beside its time, so that extra kernel traffic shows even when
 * the time hardly moves.
 */
#include <benchmark/benchmark.h>

#include <memory>

#include "Benchmarks/FenwardenRules/ListTextGenerator.h"
#include "FenwardenRules/Wire/DNSMessage.h"
#include "Platform/Dispatch/ManualTimeScope.h"
#include "Support/SplitRoutesWorld.h"

namespace fenwarden::benchmarks {
namespace {

using testing::FakeNeighbours;
using Access = SplitRoutesTestAccess;

constexpr size_t hostCount = 100'000;
constexpr uint32_t physical = 2;
constexpr uint32_t tunnel = 7;

// Spreads the index over the last three bytes, so each index below 2^24 has its own address:
// 70,000 is 1 * 65,536 + 17 * 256 + 112 and gives 23.1.17.112.
std::string hostAddress(size_t index) {
    return IPNetwork::fromBytes(platform::Bytes{23, uint8_t(index >> 16), uint8_t(index >> 8), uint8_t(index)},
                                32)
        ->address();
}

KernelRoutes::Entry wayOut(uint8_t first, int prefix, uint32_t interface) {
    return {*IPNetwork::fromBytes(platform::Bytes{first, 0, 0, 0}, prefix), interface, std::nullopt, 0};
}

// An active white list of a million domains whose first `hostCount` names
// each have a routed address; the tunnel takes all of IPv4 in two halves.
struct RoutedWorld {
    // Declared first, so that it is built before the routes and goes after them; the constructor's
    // uptimes are read under it.
    platform::ManualTimeScope time;  // time stands still: nothing ages, nothing is "gone"
    FakeNeighbours neighbours;
    std::shared_ptr<SplitRoutes> routes = std::make_shared<SplitRoutes>(neighbours);

    RoutedWorld() {
        SplitRoutes::Plan plan;
        plan.list = benchmarkSiteList();
        plan.network.interface = "eth0";
        plan.network.index = physical;
        plan.network.router4 = platform::Bytes{192, 168, 1, 1};
        // Each half is more specific than the default route, so by longest prefix every IPv4
        // address goes to the tunnel unless a narrower route takes it out.
        plan.routes = {wayOut(0, 0, physical), wayOut(0, 1, tunnel), wayOut(128, 1, tunnel)};
        plan.tunnels = {tunnel};
        plan.pieced = {tunnel};
        const auto& domains = benchmarkList().domains;
        Access::edit(*routes, [&](auto& tables) {
            tables.stopped = false;
            tables.generation = tables.settledGeneration = 1;
            tables.changedAt = SplitRoutes::Uptime::now();
            for (size_t i = 0; i < hostCount; ++i) {
                // Host `i` pairs `hostAddress(i)` with `domains[i]`. Both benchmarks on this world
                // rebuild the same pairs, so the pairing must stay the same in all three places.
                tables.hosts[*IPNetwork::fromAddress(hostAddress(i))] = {SplitRoutes::Uptime::now(), {domains[i]}};
            }
            // A whole `cleanStep` above the number of hosts just stored.
            tables.hostsCleanAt = int64_t(hostCount) + SplitRoutes::cleanStep;
            tables.plan = std::move(plan);
        });
    }

    // Route changes sent plus lookups made since the world was built, not a figure for one
    // iteration.
    int64_t kernelCalls() const { return int64_t(neighbours.routes.sent.size()) + neighbours.routes.lookups; }
};

DNSMessage answer(std::string name, std::string address) {
    DNSMessage message;
    message.isResponse = true;
    message.name = std::move(name);
    message.addresses = {std::move(address)};
    return message;
}

void Answered(benchmark::State& state) {
    RoutedWorld world;
    const auto& domains = benchmarkList().domains;
    std::vector<DNSMessage> answers;
    for (size_t i = 0; i < hostCount; ++i) {
        answers.push_back(i % 2 == 0 ? answer(domains[i], hostAddress(i))
                                     : answer("unlisted-" + std::to_string(i) + ".invalid", "198.51.100.7"));
    }
    size_t next = 0;
    for (auto _ : state) {
        world.routes->answered(answers[next]);
        next = next + 1 == answers.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["kernel_calls"] = double(world.kernelCalls());
}
BENCHMARK(Answered)->Name("SplitRoutes/Answered");

void RefusesIntoTunnel(benchmark::State& state) {
    RoutedWorld world;
    const auto& domains = benchmarkList().domains;
    std::vector<std::string> addresses;
    for (size_t i = 0; i < hostCount; ++i) addresses.push_back(hostAddress(i));
    // Checks one pair before timing: were it let in, the loop would be measuring a different
    // answer from the refusal it is meant to time.
    if (!world.routes->refusesIntoTunnel(domains[0], addresses[0])) state.SkipWithError("a routed flow was let in");
    size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(world.routes->refusesIntoTunnel(domains[next], addresses[next]));
        next = next + 1 == hostCount ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["kernel_calls"] = double(world.kernelCalls());
}
BENCHMARK(RefusesIntoTunnel)->Name("SplitRoutes/RefusesIntoTunnel");

// An unchanged white list of 40,000 networks (30,000 of them routed) and
// 4,000 routed hosts: every pass holds the lock that each flow hook waits on.
void SteadyPass(benchmark::State& state) {
    platform::ManualTimeScope time;
    FakeNeighbours neighbours;
    std::string text = "listed.example\n";
    // The three low bytes together hold twice the index: 300 gives 600, which is 2 * 256 + 88, so
    // 11.0.2.88.
    for (size_t i = 0; i < 40'000; ++i) {
        // Every other address, so that no two merge into one network.
        text += IPNetwork::fromBytes(platform::Bytes{11, uint8_t(i >> 15), uint8_t(i >> 7), uint8_t(i << 1)}, 32)
                    ->address() +
                "\n";
    }
    Policy policy;
    policy.mode = Policy::Mode::enforce;
    policy.listMode = Policy::ListMode::allowlist;
    policy.list = SharedSiteList(SiteList(text));
    neighbours.policy = policy;
    neighbours.config.splitRoutes = true;
    neighbours.config.listText = "listed.example\n";
    neighbours.physical = SplitRoutes::Network{"eth2", physical, platform::Bytes{192, 168, 1, 1}, std::nullopt,
                                               {"192.168.1.53"}, {}};
    neighbours.tunnelLinks.tunnels = {tunnel};
    neighbours.routes.routes = {wayOut(0, 0, physical), wayOut(0, 1, tunnel), wayOut(128, 1, tunnel)};
    auto routes = std::make_shared<SplitRoutes>(neighbours);
    routes->started();
    time.settle();
    for (size_t i = 0; i < 4'000; ++i) routes->named("listed.example", hostAddress(i));
    // An untimed pass takes in the names just given, so that the timed passes find nothing new.
    Access::pass(*routes);
    // Guards the sizes that the timing stands for; a change in how many networks get routed must
    // be followed here.
    if (Access::tables(*routes).networks.size() != 30'000 || Access::tables(*routes).hosts.size() != 4'000) {
        state.SkipWithError("the world is not routed as planned");
    }
    // Routes sent during the setup are left out of the counter: zero means that the timed passes
    // changed nothing.
    const size_t sent = neighbours.routes.sent.size();
    for (auto _ : state) Access::pass(*routes);
    state.SetItemsProcessed(state.iterations());
    state.counters["route_changes"] = double(neighbours.routes.sent.size() - sent);
    // Comes after the counter is read, so that nothing sent while stopping is counted.
    routes->stopped();
}
BENCHMARK(SteadyPass)->Name("RoutePlanning/SteadyPass");

}  // namespace
}  // namespace fenwarden::benchmarks
