// A saved configuration with a million-domain allow list (a hosts file's
// lines) from its file to the running policies, each step timed apart: the
// file read, the configuration decoded, the policies built; and what stays on
// the heap for the list, with the decoded configuration (`held_mib`) and in a
// filter state started from the file (`state_held_mib`), which lets the text
// go once it is compiled.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "Benchmarks/FenwardenRules/ListTextGenerator.h"
#include "FenwardenFilter/FilterState/BlockLog.h"
#include "FenwardenFilter/FilterState/FilterState.h"
#include "FenwardenFilter/FilterState/StateFolder.h"
#include "Platform/Storage/Files.h"
#include "Platform/Time/Clock.h"
#include "Tests/FenwardenFilter/FlowFilter/QuietWorld.h"

namespace fenwarden::benchmarks {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The heap a filter state started from the folder's files holds.
size_t stateHeld(const fs::path& folder) {
    testing::QuietStateServices services;
    const size_t before = heapInUse();
    const auto files = StateFolder::make(folder, platform::Logger("tech.tavrin.fenwarden", "filter"));
    const auto blockLog = BlockLog::make(std::nullopt, files);
    const auto started = std::make_shared<FilterState>(FilterEnvironment{"tech.tavrin.fenwarden", folder, {}, false, ""},
                                                       platform::Clock::current(), files,
                                                       services.neighbours(blockLog.get(), "eth0"));
    return heapInUse() - before;
}

void filterConfigLoad1M(benchmark::State& state) {
    const fs::path folder = fs::temp_directory_path() / ("fenwarden-config-" + std::to_string(getpid()));
    const fs::path file = folder / "config.json";
    fs::create_directories(folder);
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
    const size_t stateHolds = stateHeld(folder);
    fs::remove_all(folder);
    const double rounds = double(state.iterations());
    state.counters["read_ms"] = readMs / rounds;
    state.counters["decode_ms"] = decodeMs / rounds;
    state.counters["policy_ms"] = policyMs / rounds;
    state.counters["held_mib"] = double(held) / (1 << 20);
    state.counters["state_held_mib"] = double(stateHolds) / (1 << 20);
}
BENCHMARK(filterConfigLoad1M)->Name("FilterConfig/Load1M")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fenwarden::benchmarks
