#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "Fenwarden/StatisticsPage/StatisticsTab.h"

namespace fenwarden::benchmarks {

namespace {

constexpr int addressCount = 30000;
constexpr int programCount = 40;

// 30,000 addresses of 40 programs, with traffic on both routes and the
// program's overflow "*", in the record of the last 7 days.
TrafficReport::Addresses addressRecord() {
    TrafficReport::Addresses record;
    record.day = "7";
    uint64_t state = 88172645463325252ULL;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int index = 0; index < addressCount; ++index) {
        const std::string program = "/usr/bin/program" + std::to_string(index % programCount);
        const std::string address = "host" + std::to_string(index) + ".example.org";
        record.programs[program][address] = {{"secure", int64_t(next() % 5'000'000)},
                                             {"direct", int64_t(next() % 1'000'000)}};
    }
    for (int program = 0; program < programCount; ++program) {
        record.programs["/usr/bin/program" + std::to_string(program)]["*"] = {{"direct", 1000}};
    }
    record.countries = std::map<std::string, TrafficReport::RouteBytes>{{"DE", {{"secure", 1}}}};
    return record;
}

struct Page {
    Page() {
        model.addressStatistics = true;
        model.trafficAddressesSpan = "7";
        model.trafficAddresses = addressRecord();
    }
    UIModel model;
};

size_t sortedAddresses(StatisticsTab& tab) {
    const auto list = tab.addressList();
    if (list.entries->size() != size_t(addressCount) + 1 || list.entries->back().id != "*") std::abort();
    return list.entries->size();
}

// A new address record: the grouped statistics and the sorted address list
// are made from scratch.
void Statistics_Lists30k(benchmark::State& state) {
    Page page;
    for (auto _ : state) {
        StatisticsTab tab(page.model, true);
        benchmark::DoNotOptimize(sortedAddresses(tab));
    }
}
BENCHMARK(Statistics_Lists30k)->Name("Statistics/Lists30k")->Unit(benchmark::kMillisecond);

// The next drawing of the same record: both come from the page's cache.
void Statistics_Lists30kCached(benchmark::State& state) {
    Page page;
    StatisticsTab tab(page.model, true);
    sortedAddresses(tab);
    for (auto _ : state) benchmark::DoNotOptimize(sortedAddresses(tab));
}
BENCHMARK(Statistics_Lists30kCached)->Name("Statistics/Lists30kCached")->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace fenwarden::benchmarks
