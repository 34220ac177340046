#include <benchmark/benchmark.h>

#include "FenwardenFilter/NetworkWatch/ProxyWatch.h"
#include "FenwardenFilter/NetworkWatch/ProxyWatchFixture.h"

namespace {

using fenwarden::ProxyWatch;

// A flow's question with no proxies (range 0), or with that many proxies on
// the local network and a hit on one of them.
void proxyWatchFound(benchmark::State& state) {
    ProxyWatch watch(fenwarden::testing::quietProxyNeighbours(), platform::Logger("tech.tavrin.fenwarden", "bench"));
    fenwarden::ProxySettings settings;
    for (int64_t index = 1; index <= state.range(0); ++index)
        settings.pairs.push_back({"10.0.0." + std::to_string(index), "3128"});
    watch.update(settings);
    const std::optional<std::string> ip = state.range(0) ? "10.0.0." + std::to_string(state.range(0) / 2 + 1) : "10.0.0.1";
    const std::optional<std::string> host = std::nullopt;
    const std::optional<std::string> port = "3128";
    if (watch.found(ip, host, port).has_value() != (state.range(0) > 0)) {
        state.SkipWithError("unexpected answer");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(watch.found(ip, host, port));
}
BENCHMARK(proxyWatchFound)->Name("ProxyWatch/Found")->Arg(0)->Arg(8);

}  // namespace
