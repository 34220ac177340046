/*
 * Measures what it costs to read a SiteList from a large text, in time and heap, and to ask one
 * for hosts and addresses. The two reading benchmarks build a new list in each iteration and
 * compare the heap before and after; the two lookup benchmarks share one list that is already
 * parsed. Generated texts are fetched before the loops, so making them is never timed.
 */
#include <benchmark/benchmark.h>

#include <memory>

#include "FenwardenRules/SiteLists/SiteList.h"
#include "ListTextGenerator.h"

namespace fenwarden::benchmarks {

namespace {

constexpr size_t lookupCount = 1 << 18;

void siteListRead1M(benchmark::State& state) {
    const GeneratedList& generated = benchmarkList();
    size_t heapGrowth = 0, domains = 0;
    for (auto _ : state) {
        // Reading the heap's figures walks its free lists: keep it out of the time.
        state.PauseTiming();
        size_t before = heapInUse();
        state.ResumeTiming();
        // Held by pointer so that the list can be ended at a chosen point: it must still be alive
        // when the heap is read again, and is then freed while the clock is paused.
        auto list = std::make_unique<SiteList>(generated.text);
        state.PauseTiming();
        heapGrowth = heapInUse() - before;
        domains = list->domains().size();
        list.reset();
        state.ResumeTiming();
    }
    // Items are lines, domains and ranges together. The counter below divides the heap of the
    // whole list, ranges included, by its domains alone, using the figures of the last iteration.
    state.SetItemsProcessed(int64_t(state.iterations() * generated.lines));
    state.counters["bytes_per_domain"] = double(heapGrowth) / double(domains);
}
BENCHMARK(siteListRead1M)->Name("SiteList/Read1M")->Unit(benchmark::kMillisecond);

// The same domains as a hosts file's lines ("0.0.0.0 name"), the form a
// subscribed list mostly comes in: the text's bytes against what the list
// keeps of them.
void siteListLoad1M(benchmark::State& state) {
    const std::string& text = benchmarkHostsText();
    size_t held = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const size_t before = heapInUse();
        state.ResumeTiming();
        auto list = std::make_unique<SiteList>(text);
        state.PauseTiming();
        held = heapInUse() - before;
        list.reset();
        state.ResumeTiming();
    }
    // The hosts text has one line for each domain and no ranges, so the domain count is also its
    // line count.
    state.SetItemsProcessed(int64_t(state.iterations() * benchmarkList().domains.size()));
    state.counters["text_mib"] = double(text.size()) / (1 << 20);
    state.counters["list_mib"] = double(held) / (1 << 20);
}
BENCHMARK(siteListLoad1M)->Name("SiteList/Load1M")->Unit(benchmark::kMillisecond);

void siteListContainsHost(benchmark::State& state) {
    // The first call in the process generates and parses the list, which is why it comes before
    // the loop.
    const SiteList& list = *benchmarkSiteList();
    const auto hosts = hostLookups(benchmarkList(), lookupCount);
    size_t index = 0, hits = 0;
    for (auto _ : state) {
        hits += list.contains(hosts.texts[index]);
        // Walks all 262,144 texts before any is asked again, with listed and unlisted names taking
        // turns.
        index = (index + 1) % hosts.texts.size();
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(siteListContainsHost)->Name("SiteList/ContainsHost");

void siteListContainsIP(benchmark::State& state) {
    const SiteList& list = *benchmarkSiteList();
    const auto addresses = addressLookups(benchmarkList(), lookupCount);
    size_t index = 0, hits = 0;
    for (auto _ : state) {
        // Alternates between addresses from listed ranges and random ones, so the figure is a
        // blend of both paths.
        hits += list.containsIp(addresses.texts[index]);
        index = (index + 1) % addresses.texts.size();
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(siteListContainsIP)->Name("SiteList/ContainsIP");

}  // namespace

}  // namespace fenwarden::benchmarks
