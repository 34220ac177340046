/*
 * Times building a merging backup plan from two generated snapshots, at 10,000 and 100,000 entries
 * per list. The inputs are made once, before the timed loop, and one plan is built and checked
 * first, so a merge with the wrong number of sites ends in an error instead of a time.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "Fenwarden/Backup/BackupPlan.h"
#include "Fenwarden/Core/AppNames.h"

namespace fenwarden::benchmarks {

namespace {

// `count` site entries and program paths per list, numbered from `first`.
FilterSettings::Snapshot settingsOf(size_t first, size_t count) {
    FilterSettings::Snapshot settings;
    for (size_t index = first; index < first + count; ++index) {
        const std::string number = std::to_string(index);
        settings.ownList.push_back("site" + number + ".example");
        settings.closedList.push_back("ads" + number + ".example");
        settings.deniedApps.push_back("/nonexistent/program" + number);
    }
    return settings;
}

// A file whose lists overlap the current ones by half, merged into them.
void backupPlanMerge(benchmark::State& state) {
    AppNames::resetForTest({});
    const size_t count = size_t(state.range(0));
    const auto current = settingsOf(0, count);
    SettingsBackup file;
    // With a count of 10,000 the current lists run from 0 to 9,999 and the file's from 5,000 to
    // 14,999. A merge without repeats thus has 15,000 entries, the count + count / 2 tested below.
    file.settings = settingsOf(count / 2, count);
    const auto merge = [&] {
        return BackupPlan(file, {}, BackupPlan::Way::merge, current, {}, {}, std::nullopt);
    };
    const auto checked = merge();
    if (checked.settings.ownList.size() != count + count / 2 || checked.settings.closedList.size() != count + count / 2) {
        state.SkipWithError("the merge lost or repeated entries");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(merge());
    state.SetItemsProcessed(int64_t(state.iterations() * count));
}
BENCHMARK(backupPlanMerge)->Name("BackupPlan/Merge")->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace fenwarden::benchmarks
