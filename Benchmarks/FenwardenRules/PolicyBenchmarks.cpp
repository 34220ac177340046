/*
 * Times Policy::decide() over a repeating mix of 65,536 connections against the large generated
 * list. Lookups are generated first, connectionMix() arranges them into connections, and the loop
 * turns one connection at a time into the facts that decide() takes. The connections only view the
 * texts of the two Lookups, so those must stay alive until the loop ends.
 */
#include <benchmark/benchmark.h>

#include "FenwardenRules/Policy/Policy.h"
#include "ListTextGenerator.h"

namespace fenwarden::benchmarks {

namespace {

struct Connection {
    std::optional<std::string_view> host;
    std::optional<std::string_view> ip;
    std::vector<std::string> lookedUp;
};

// Listed names, unlisted names, literal addresses with names behind them and
// local addresses, in turn.
std::vector<Connection> connectionMix(const GeneratedList& list, const Lookups& hosts, const Lookups& addresses) {
    std::vector<Connection> connections;
    // The cases rely on the lookups alternating: even host texts are listed and odd ones are not,
    // so case 0 is a listed name and case 1 an unlisted one. Addresses alternate too, so case 2
    // gets one from a listed range. There must be at least as many addresses as hosts.
    for (size_t index = 0; index < hosts.texts.size(); ++index) {
        std::string_view address = addresses.texts[index];
        switch (index % 4) {
            case 0: connections.push_back({hosts.texts[index], address, {}}); break;      // listed (www. + domain)
            case 1: connections.push_back({hosts.texts[index], address, {}}); break;      // unlisted
            case 2:
                // The multiplier keeps the two names apart in the list: index 2 takes domains 2
                // and 15,838.
                connections.push_back({std::nullopt, address,
                                       {list.domains[index % list.domains.size()],
                                        list.domains[(index * 7919) % list.domains.size()]}});
                break;
            default: connections.push_back({std::nullopt, "192.168.1.20", {}}); break;
        }
    }
    return connections;
}

void policyDecide(benchmark::State& state) {
    const GeneratedList& generated = benchmarkList();
    const Policy policy(Policy::Mode::enforce, Policy::ListMode::allowlist, benchmarkSiteList(), SharedSiteList(), {},
                        SharedSiteList(), true, true, false, {});
    const Lookups hosts = hostLookups(generated, 1 << 16);
    const Lookups addresses = addressLookups(generated, 1 << 16);
    const std::vector<Connection> connections = connectionMix(generated, hosts, addresses);
    size_t index = 0, allowed = 0;
    for (auto _ : state) {
        const Connection& connection = connections[index];
        // The facts are put together inside the timed loop, so that cost is part of the figure.
        // Both callbacks answer false at once and add little to it.
        Policy::ConnectionFacts facts{.host = connection.host,
                                      .ip = connection.ip,
                                      .path = Policy::Path::direct,
                                      .lookedUp = connection.lookedUp,
                                      .signIn = [] { return false; },
                                      .listedAt = [](std::string_view) { return false; }};
        allowed += policy.decide(facts).verdict == Policy::Decision::Verdict::allow;
        index = (index + 1) % connections.size();
    }
    // Using the sum after the loop keeps the compiler from dropping the decisions as unused.
    benchmark::DoNotOptimize(allowed);
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(policyDecide)->Name("Policy/Decide");

}  // namespace

}  // namespace fenwarden::benchmarks
