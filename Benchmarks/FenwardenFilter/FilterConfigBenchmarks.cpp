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
#include "FenwardenFilter/FilterBase/BlockLog.h"
#include "FenwardenFilter/FilterState/FilterState.h"
#include "FenwardenFilter/FilterBase/StateFolder.h"
#include "Platform/Storage/Files.h"
#include "Platform/Time/Clock.h"
#include "Support/PeakMemory.h"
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

// Milliseconds the filter state takes to apply `next`, a copy handed over as
// the control server hands it (made outside the time).
double applyMilliseconds(FilterState& state, const FilterConfig& next) {
    FilterConfig copy = next;
    const auto start = Clock::now();
    state.apply(std::move(copy));
    return millisecondsSince(start);
}

// A settings change beside an applied million-domain subscription: a switch
// turned, which touches no list (each iteration; `switch_ms`), against the
// same change made while the subscription changed too, which reads its list
// again as every settings change did before unchanged lists were kept
// (`rebuild_ms`, after the switches, so that its peak does not hide theirs).
// `ratio` is switch_ms / rebuild_ms; `*_peak_rise_mib` what each part added
// to the process's peak resident memory.
void settingsChangeBeside1M(benchmark::State& state) {
    testing::QuietStateServices services;
    const auto files = StateFolder::make(std::nullopt, platform::Logger("tech.tavrin.fenwarden", "filter"));
    const auto blockLog = BlockLog::make(std::nullopt, files);
    const auto filter = std::make_shared<FilterState>(FilterEnvironment{"tech.tavrin.fenwarden", std::nullopt, {}, false, ""},
                                                      platform::Clock::current(), files,
                                                      services.neighbours(blockLog.get(), "eth0"));
    FilterConfig config;
    config.listMode = Policy::ListMode::allowlist;
    config.listText = "own.example";
    config.linkListText = benchmarkList().text;
    filter->apply(config);
    if (filter->currentPolicy().list->count() < benchmarkList().domains.size()) {
        return state.SkipWithError("the list was not applied");
    }

    double switchMs = 0;
    const long peakBeforeSwitches = testsupport::peakResidentBytes();
    for (auto _ : state) {
        state.PauseTiming();
        config.checkRoutes = !config.checkRoutes;
        switchMs += applyMilliseconds(*filter, config);
        state.ResumeTiming();
    }
    const long peakAfterSwitches = testsupport::peakResidentBytes();
    if (filter->currentPolicy().checksRoutes != config.checkRoutes) state.SkipWithError("the switch was not applied");

    constexpr int rebuilds = 3;
    double rebuildMs = 0;
    const std::string& subscription = benchmarkList().text;
    for (int round = 0; round < rebuilds; ++round) {
        config.checkRoutes = !config.checkRoutes;
        config.linkListText = round % 2 == 0 ? subscription + "\nlate.example" : subscription;
        rebuildMs += applyMilliseconds(*filter, config);
    }
    const double mib = 1 << 20;
    const double switchMean = switchMs / double(state.iterations());
    state.counters["switch_ms"] = switchMean;
    state.counters["rebuild_ms"] = rebuildMs / rebuilds;
    state.counters["ratio"] = switchMean / (rebuildMs / rebuilds);
    state.counters["switch_peak_rise_mib"] = double(peakAfterSwitches - peakBeforeSwitches) / mib;
    state.counters["rebuild_peak_rise_mib"] = double(testsupport::peakResidentBytes() - peakAfterSwitches) / mib;
}
BENCHMARK(settingsChangeBeside1M)
    ->Name("FilterState/SettingsChangeBeside1M")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace
}  // namespace fenwarden::benchmarks
