// The built daemon's start with a million-domain allow list in its saved
// configuration (a hosts file's lines, "0.0.0.0 name"), against the same
// start without a list, alternating in one run: the time from exec to the
// service manager's READY=1, and its resident memory then and at its peak.
// Each start runs in a network namespace of its own, with its folders in a
// scratch folder, and ends with SIGTERM. FENWARDEN_BASELINE_FILTER may name
// another build of the daemon, whose start with the list then alternates
// with the others (the `baseline_` figures).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "Benchmarks/FilterExtension/Namespaced/DaemonRun.h"
#include "BuildPaths.h"

namespace {

using namespace fenwarden::benchmarks;

struct Start {
    double readyMilliseconds = 0;
    double residentMiB = 0;
    double peakMiB = 0;
};

// "VmRSS:    1234 kB" and the like, in MiB.
double statusMiB(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(key)) return std::strtod(line.c_str() + key.size(), nullptr) / 1024;
    }
    return 0;
}

std::optional<Start> measuredStart(const DaemonScratch& scratch,
                                   const std::string& executable = FENWARDEN_FILTER_EXECUTABLE) {
    const auto run = startDaemon(scratch, true, executable);
    if (!run) return std::nullopt;
    const Start start{run->readyMilliseconds, statusMiB(run->pid, "VmRSS:"), statusMiB(run->pid, "VmHWM:")};
    stopDaemon(*run);
    return start;
}

std::string allowListConfig(const std::string& listText) {
    return R"({"mode":"enforce","listMode":"allowlist","listText":")" + listText + R"("})";
}

void daemonStart(benchmark::State& state) {
    if (geteuid() != 0) return state.SkipWithError("needs root for the daemon's rules");
    const DaemonScratch plain(allowListConfig(""));
    const DaemonScratch listed(allowListConfig(escapedBenchmarkHostsText()));
    if (!plain.made || !listed.made) return state.SkipWithError("no scratch folder");
    const char* baseline = std::getenv("FENWARDEN_BASELINE_FILTER");
    const auto add = [](Start& sum, const Start& one) {
        sum.readyMilliseconds += one.readyMilliseconds;
        sum.residentMiB += one.residentMiB;
        sum.peakMiB = std::max(sum.peakMiB, one.peakMiB);
    };
    Start plainSum, listedSum, baselineSum;
    for (auto _ : state) {
        const auto withoutList = measuredStart(plain);
        const auto withList = measuredStart(listed);
        const auto baselineWithList = baseline ? measuredStart(listed, baseline) : std::optional<Start>(Start{});
        if (!withoutList || !withList || !baselineWithList) return state.SkipWithError("the daemon did not become ready");
        add(plainSum, *withoutList);
        add(listedSum, *withList);
        add(baselineSum, *baselineWithList);
    }
    const double starts = double(state.iterations());
    state.counters["plain_ready_ms"] = plainSum.readyMilliseconds / starts;
    state.counters["list_ready_ms"] = listedSum.readyMilliseconds / starts;
    state.counters["ready_ratio"] = listedSum.readyMilliseconds / plainSum.readyMilliseconds;
    state.counters["plain_rss_mib"] = plainSum.residentMiB / starts;
    state.counters["list_rss_mib"] = listedSum.residentMiB / starts;
    state.counters["plain_peak_mib"] = plainSum.peakMiB;
    state.counters["list_peak_mib"] = listedSum.peakMiB;
    if (!baseline) return;
    state.counters["baseline_list_ready_ms"] = baselineSum.readyMilliseconds / starts;
    state.counters["baseline_list_rss_mib"] = baselineSum.residentMiB / starts;
    state.counters["baseline_list_peak_mib"] = baselineSum.peakMiB;
    state.counters["list_rss_to_baseline"] = listedSum.residentMiB / baselineSum.residentMiB;
}
BENCHMARK(daemonStart)->Name("DaemonStart/List1M")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
