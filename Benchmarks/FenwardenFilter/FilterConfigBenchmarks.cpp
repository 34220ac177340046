// A saved configuration with a million-domain allow list (a hosts file's
// lines) from its file to the running policies, each step timed apart: the
// file read, the configuration decoded, the policies built. What stays on
// the heap afterwards is what the daemon holds for the list.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "Benchmarks/FenwardenRules/ListTextGenerator.h"
#include "FenwardenFilter/FilterState/FilterState.h"
#include "Platform/Storage/Files.h"

namespace fenwarden::benchmarks {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void filterConfigLoad1M(benchmark::State& state) {
    const fs::path file = fs::temp_directory_path() / ("fenwarden-config-" + std::to_string(getpid()) + ".json");
    {
        nlohmann::json document{{"mode", "enforce"}, {"listMode", "allowlist"}, {"listText", benchmarkHostsText()}};
        if (!platform::writeFileAtomically(file, document.dump())) return state.SkipWithError("no temporary file");
    }
    double readMs = 0, decodeMs = 0, policyMs = 0;
    size_t held = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const size_t before = heapInUse();
        state.ResumeTiming();
        auto start = Clock::now();
        auto bytes = platform::readFile(file);
        readMs += millisecondsSince(start);
        start = Clock::now();
        auto config = FilterState::readConfig(*bytes).first;
        bytes.reset();
        decodeMs += millisecondsSince(start);
        start = Clock::now();
        auto policies = std::make_unique<FilterConfig::Policies>(config->policies());
        policyMs += millisecondsSince(start);
        state.PauseTiming();
        held = heapInUse() - before;
        policies.reset();
        config.reset();
        state.ResumeTiming();
    }
    fs::remove(file);
    const double rounds = double(state.iterations());
    state.counters["read_ms"] = readMs / rounds;
    state.counters["decode_ms"] = decodeMs / rounds;
    state.counters["policy_ms"] = policyMs / rounds;
    state.counters["held_mib"] = double(held) / (1 << 20);
}
BENCHMARK(filterConfigLoad1M)->Name("FilterConfig/Load1M")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fenwarden::benchmarks
