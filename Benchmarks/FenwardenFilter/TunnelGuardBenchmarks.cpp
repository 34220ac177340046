#include <cstring>

#include <benchmark/benchmark.h>

#include "FenwardenFilter/SystemRules/TunnelGuard.h"

namespace {

using fenwarden::TunnelGuard;

// Every UDP flow into the tunnel registers and later closes; the owner is
// known, so the owner look-up runs on each opening as it does in the filter.
void TunnelGuardFlowOpenedClosed(benchmark::State& state) {
    const TunnelGuard::Owner owner{4242, 1'700'000'000'000'000};
    TunnelGuard guard(TunnelGuard::Inheritance{
        "/nonexistent/guarded.json", [owner](int32_t) { return std::optional(owner); },
        [](const TunnelGuard::Owner&) { return std::optional(TunnelGuard::Sockets{}); },
        [](platform::ByteSpan, const std::filesystem::path&) {}});
    const auto target = TunnelGuard::Target::port("5353");
    const platform::Date closed{1000};
    uint64_t n = 0;
    for (auto _ : state) {
        platform::UUID::Bytes bytes{};
        std::memcpy(bytes.data(), &++n, sizeof n);
        const platform::UUID id(bytes);
        const auto admission = guard.flowOpened(nullptr, id, target, "5353", owner.pid,
                                                platform::NEFilterNewFlowVerdict::allow(), false);
        const bool lingers = guard.flowClosed(id, closed);
        if (admission != TunnelGuard::Admission::pass || !lingers) state.SkipWithError("wrong answer");
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(TunnelGuardFlowOpenedClosed)->Name("TunnelGuard/FlowOpenedClosed");

}  // namespace
