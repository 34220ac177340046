#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <variant>

#include "Fenwarden/Backup/SettingsBackup.h"

namespace fenwarden::benchmarks {

namespace {

// A value of /proc/self/status in bytes ("VmRSS", "VmHWM").
double statusBytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) * 1024;
    }
    return 0;
}

// Starts the peak of the resident set afresh at its present size.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A compact file whose white list holds `count` entries of one letter each:
// the most entries a file of its size can hold.
std::string fileOf(size_t count) {
    std::string text =
        R"json({"format":"fenwarden-settings","version":1,"made":"1.0 (1)","created":"2026-03-02T10:00:00Z",)json"
        R"json("settings":{"listMode":"allowlist","ownList":[)json";
    text.reserve(text.size() + count * 4 + 256);
    for (size_t index = 0; index < count; ++index) text += index == 0 ? "\"a\"" : ",\"a\"";
    text += R"(]},"secureConnectionApps":[],"externalIP":{"sites":[],"refresh":300,"echo":"auto","alerts":true},)"
            R"("preferences":{"notifications":true,"appearance":"","checkUpdates":true,"openAtLogin":false}})";
    return text;
}

// Reading a settings file, with the peak of the resident set while it reads
// (the file's own bytes included) over the file's size. Run it alone
// (--benchmark_filter=SettingsBackup), so that no earlier benchmark's freed
// memory serves it.
void settingsBackupRead(benchmark::State& state) {
    const size_t count = size_t(state.range(0));
    const std::string file = fileOf(count);
    const auto checked = SettingsBackup::read(file);
    if (!std::holds_alternative<SettingsBackup::Reading>(checked) ||
        std::get<SettingsBackup::Reading>(checked).backup.settings.ownList.size() != count) {
        state.SkipWithError("the file did not read back");
        return;
    }
    double peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const double before = statusBytes("VmRSS");
        resetPeak();
        state.ResumeTiming();
        {
            auto read = SettingsBackup::read(file);
            benchmark::DoNotOptimize(read);
        }
        state.PauseTiming();
        peak = std::max(peak, statusBytes("VmHWM") - before);
        state.ResumeTiming();
    }
    state.counters["file_MB"] = double(file.size()) / 1e6;
    state.counters["peak_MiB"] = (peak + double(file.size())) / (1 << 20);
    state.counters["peak_per_file_byte"] = (peak + double(file.size())) / double(file.size());
    state.SetItemsProcessed(int64_t(state.iterations() * count));
}
BENCHMARK(settingsBackupRead)->Name("SettingsBackup/Read")->Arg(4100000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

}  // namespace fenwarden::benchmarks
