/*
 * Times a search for one short query over a quarter of a million generated names, once through
 * matchEntries and once as a plain substring scan to compare it with. Both benchmarks read the
 * same list, which is built on first use and fetched before their timed loops, so its making is
 * not in either time.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "Fenwarden/ListPages/EntryMatch.h"

namespace fenwarden::benchmarks {

namespace {

constexpr size_t entryCount = 250'000;
constexpr std::string_view query = "track";

// A large subscription: names of varied length, one in a hundred in Punycode.
const std::vector<std::string>& subscription() {
    static const std::vector<std::string> entries = [] {
        std::vector<std::string> made;
        made.reserve(entryCount);
        for (size_t index = 0; index < entryCount; ++index) {
            const std::string number = std::to_string(index);
            // The Punycode case is tested first, so an index such as 3,700, divisible by both 100
            // and 37, becomes a Punycode name. That leaves 6,689 "tracker" names, the ones that
            // contain the query.
            if (index % 100 == 0) {
                made.push_back("xn--mnchen-3ya" + number + ".example");
            } else if (index % 37 == 0) {
                made.push_back("tracker" + number + ".metrics.example.com");
            } else {
                made.push_back("host" + number + ".ads.cdn.example.net");
            }
        }
        return made;
    }();
    return entries;
}

// One search pass as a keystroke starts it.
void match250k(benchmark::State& state) {
    const auto& entries = subscription();
    const platform::CancelToken token;
    const auto checked = matchEntries(entries, query, 1000, token);
    // Far more than 1,000 names match, so a right pass fills the kept entries exactly to the limit
    // it was given.
    if (!checked || checked->count == 0 || checked->kept.size() != 1000) {
        state.SkipWithError("the pass found the wrong entries");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(matchEntries(entries, query, 1000, token));
    state.SetItemsProcessed(int64_t(state.iterations() * entries.size()));
}
BENCHMARK(match250k)->Name("SubscriptionEntries/Match250k")->Unit(benchmark::kMillisecond);

// The baseline: a bare substring scan over the same entries.
void plainFind250k(benchmark::State& state) {
    const auto& entries = subscription();
    for (auto _ : state) {
        int64_t count = 0;
        for (const auto& entry : entries) count += entry.find(query) != std::string::npos;
        benchmark::DoNotOptimize(count);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * entries.size()));
}
BENCHMARK(plainFind250k)->Name("SubscriptionEntries/PlainFind250k")->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace fenwarden::benchmarks
