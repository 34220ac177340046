/*
 * Times how fast OpenConnections takes in byte reports while 3000 connections are open. The
 * connections are opened before the timed loop, and each pass then reports one of them, in turn,
 * through count(). The benchmark keeps its own sum beside the statistics and compares the two at
 * the end, so a run that loses or doubles bytes fails instead of giving a figure.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "FilterExtension/Statistics/OpenConnections.h"

namespace fenwarden::benchmarks {

namespace {

using Route = TrafficReport::Route;

constexpr uint32_t connectionCount = 3000;
constexpr uint32_t programCount = 40;
constexpr int64_t bytesPerReport = 1400;

// Without a folder nothing is written.
class NoWriter final : public OpenConnections::Writer {
public:
    bool writeFile(platform::ByteSpan, const std::filesystem::path&) override { return false; }
};

// Spreads the number over the first four bytes, lowest first, so each connection gets its own ID:
// 3000 is 0x0BB8 and gives B8 0B 00 00.
platform::UUID flowID(uint32_t number) {
    platform::UUID::Bytes bytes{};
    for (int i = 0; i < 4; ++i) bytes[size_t(i)] = uint8_t(number >> (8 * i));
    return platform::UUID(bytes);
}

TrafficReport::Connection connectionNumber(uint32_t number) {
    TrafficReport::Connection connection;
    connection.app = "org.example.program" + std::to_string(number % programCount);
    connection.address = "host" + std::to_string(number) + ".example.org";
    connection.route = number % 3 == 0 ? Route::direct : Route::secure;
    connection.country = number % 2 == 0 ? "DE" : "NL";
    connection.opened = platform::Date{};
    return connection;
}

// Statistics reports of 3000 open connections in turn, with the address
// statistics on: each report adds bytes to the day and address records.
void openConnectionsCount(benchmark::State& state) {
    NoWriter writer;
    OpenConnections statistics(std::nullopt, writer, true, true);
    for (uint32_t number = 0; number < connectionCount; ++number) {
        statistics.opened(connectionNumber(number), flowID(number), platform::Date{});
    }
    // Built ahead so that making the IDs stays out of the timed loop.
    std::vector<platform::UUID> flows;
    for (uint32_t number = 0; number < connectionCount; ++number) flows.push_back(flowID(number));
    std::vector<int64_t> sent(connectionCount, 0);
    const std::string day = statistics.todayName();
    size_t index = 0;
    int64_t counted = 0;
    for (auto _ : state) {
        // count() is given the running total of the flow, not the increase: the second report of a
        // flow says 2800, yet adds 1400 to `counted`.
        sent[index] += bytesPerReport;
        statistics.count(flows[index], sent[index], 0, false);
        counted += bytesPerReport;
        index = (index + 1) % connectionCount;
    }
    const auto today = statistics.report().today;
    // A day that ended during the run started counting afresh.
    if (today.day == day && today.secure + today.direct != counted) state.SkipWithError("bytes lost or added");
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(openConnectionsCount)->Name("OpenConnections/Count");

}  // namespace

}  // namespace fenwarden::benchmarks
