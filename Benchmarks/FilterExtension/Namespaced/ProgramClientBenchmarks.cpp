// What a filter adds to the connects and lookups of other programs, as users
// meet it: the clients are programs of their own (the benchmark client) that
// run as "nobody", in two shapes: a long-lived program that makes a round's
// attempts one after another, and a stream of short-lived programs that make
// two each, as scripts and package managers do (each one's first connection
// or lookup is that of a program the filter has never seen). Each is measured
// against the same attempts with the filter stopped (its chains gone),
// alternating so that drift hits both alike.
//
// The filters: this process's flow host with a provider that allows every
// flow ("allowAll"); the built daemon with its whole filter and a
// million-domain block list ("fullFilter1M"), and the same with its DNS proxy
// on ("fullFilter1MProxy"). The daemon runs in this executable's own network
// namespace, beside the peer namespace that serves the connects and the
// DNS server's namespace. Without the proxy a lookup is a new UDP flow of
// the packet path; with it, the proxy answers it too.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Benchmarks/FilterExtension/Namespaced/DNSServerNamespace.h"
#include "Benchmarks/FilterExtension/Namespaced/DaemonRun.h"
#include "Benchmarks/FilterExtension/Namespaced/ProgramClients.h"
#include "Benchmarks/Percentile.h"
#include "Benchmarks/Platform/LinuxFlowHost/AllowAllFilter.h"

namespace {

using namespace fenwarden::benchmarks;

constexpr const char* dnsServer = "10.54.0.2";
constexpr int rounds = 4;
constexpr int perLongRound = 1000;
// A program's start costs more than its attempts: fewer make a round.
constexpr int perShortRound = 500;
constexpr int perShortProgram = 2;

enum class Kind { allowAll, fullFilter1M, fullFilter1MProxy };
enum class Shape { longLived, shortLived };
enum class Operation { connect, lookup };

// Its namespace goes when the process ends.
bool dnsServerReady() {
    static DNSServerNamespace server;
    static const bool started =
        server.start({"fw-progbench-" + std::to_string(getpid()), "w0", "10.54.0.1", dnsServer});
    return started;
}

// The filter the clients meet, started and stopped for each round.
class Filter {
public:
    explicit Filter(Kind kind) {
        if (kind == Kind::allowAll) {
            host = std::make_unique<AllowAllFilter>();
        } else {
            scratch = std::make_unique<DaemonScratch>(
                R"({"mode":"enforce","listMode":"blocklist","blockText":")" + escapedBenchmarkHostsText() + R"("})",
                kind == Kind::fullFilter1MProxy);
        }
    }
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;

    bool made() const { return host || scratch->made; }
    bool on() {
        if (host) return host->on();
        daemon = startDaemon(*scratch, false);
        return daemon.has_value();
    }
    void off() {
        if (host) return host->off();
        if (daemon) stopDaemon(*daemon);
        daemon.reset();
    }

private:
    std::unique_ptr<AllowAllFilter> host;
    std::unique_ptr<DaemonScratch> scratch;
    std::optional<DaemonRun> daemon;
};

// `count` attempts of client programs of `shape`; empty when one failed.
// Lookups ask names numbered from `nextName` on, so no answer is cached.
std::vector<double> attempts(Operation operation, Shape shape, int count, long& nextName) {
    const int perProgram = shape == Shape::longLived ? count : perShortProgram;
    std::vector<double> took;
    for (int made = 0; made < count; made += perProgram) {
        std::vector<std::string> arguments{"connect", std::to_string(perProgram)};
        if (operation == Operation::lookup) {
            arguments = {"lookup", dnsServer, std::to_string(nextName), std::to_string(perProgram)};
            nextName += perProgram;
        }
        const auto program = clientMicroseconds(arguments);
        if (int(program.size()) != perProgram) return {};
        took.insert(took.end(), program.begin(), program.end());
    }
    return took;
}

// Every `perShortProgram`-th attempt: each program's first.
std::vector<double> firsts(const std::vector<double>& all) {
    std::vector<double> first;
    for (size_t index = 0; index < all.size(); index += perShortProgram) first.push_back(all[index]);
    return first;
}

void latency(benchmark::State& state, Kind kind, Operation operation, Shape shape) {
    if (geteuid() != 0 || !inOwnNetworkNamespace()) return state.SkipWithError("needs root and network namespaces");
    if (!peerReady() || !dnsServerReady()) return state.SkipWithError("the peer namespaces could not be made");
    Filter filter(kind);
    if (!filter.made()) return state.SkipWithError("no scratch folder");
    std::vector<double> filtered, plain;
    long nextName = 0;
    const int perRound = shape == Shape::longLived ? perLongRound : perShortRound;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            std::vector<double> beside;
            if (round % 2 == 1) beside = attempts(operation, shape, perRound, nextName);
            if (!filter.on()) return state.SkipWithError("the filter did not start");
            const auto through = attempts(operation, shape, perRound, nextName);
            filter.off();
            if (round % 2 == 0) beside = attempts(operation, shape, perRound, nextName);
            if (through.empty() || beside.empty()) return state.SkipWithError("an attempt failed or went unanswered");
            filtered.insert(filtered.end(), through.begin(), through.end());
            plain.insert(plain.end(), beside.begin(), beside.end());
        }
    }
    state.counters["plain_p50_us"] = percentile(plain, 0.5);
    state.counters["p50_us"] = percentile(filtered, 0.5);
    state.counters["p50_added_us"] = percentile(filtered, 0.5) - percentile(plain, 0.5);
    state.counters["p99_added_us"] = percentile(filtered, 0.99) - percentile(plain, 0.99);
    if (shape == Shape::longLived) return;
    const auto filteredFirsts = firsts(filtered), plainFirsts = firsts(plain);
    state.counters["first_p50_added_us"] = percentile(filteredFirsts, 0.5) - percentile(plainFirsts, 0.5);
    state.counters["first_p99_added_us"] = percentile(filteredFirsts, 0.99) - percentile(plainFirsts, 0.99);
}

// New connections per second of eight threads of one client program, and
// the same program's without the filter.
void connectRate(benchmark::State& state, Kind kind) {
    constexpr const char* threads = "8";
    constexpr const char* seconds = "3";
    if (geteuid() != 0 || !inOwnNetworkNamespace()) return state.SkipWithError("needs root and network namespaces");
    if (!peerReady()) return state.SkipWithError("the peer namespace could not be made");
    Filter filter(kind);
    if (!filter.made()) return state.SkipWithError("no scratch folder");
    const auto rate = [&] {
        const auto lines = clientLines({"connect-rate", threads, seconds});
        double made = -1, took = 0;
        if (lines.size() == 1) std::sscanf(lines[0].c_str(), "%lf %lf", &made, &took);
        return made > 0 && took > 0 ? made / took : -1;
    };
    double filteredSum = 0, plainSum = 0;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            double plain = 0;
            if (round % 2 == 1) plain = rate();
            if (!filter.on()) return state.SkipWithError("the filter did not start");
            const double filtered = rate();
            filter.off();
            if (round % 2 == 0) plain = rate();
            if (filtered < 0 || plain < 0) return state.SkipWithError("a connect failed");
            filteredSum += filtered;
            plainSum += plain;
        }
    }
    state.counters["filtered_per_s"] = filteredSum / rounds;
    state.counters["plain_per_s"] = plainSum / rounds;
    state.counters["ratio"] = filteredSum / plainSum;
}

#define LATENCY(name, ...)                          \
    BENCHMARK_CAPTURE(latency, name, __VA_ARGS__)   \
        ->Name("ProgramClients/" #name)             \
        ->Iterations(1)                             \
        ->UseRealTime()                             \
        ->Unit(benchmark::kMillisecond)

LATENCY(Connect/allowAll/longLived, Kind::allowAll, Operation::connect, Shape::longLived);
LATENCY(Connect/allowAll/shortLived, Kind::allowAll, Operation::connect, Shape::shortLived);
LATENCY(Connect/fullFilter1M/longLived, Kind::fullFilter1M, Operation::connect, Shape::longLived);
LATENCY(Connect/fullFilter1M/shortLived, Kind::fullFilter1M, Operation::connect, Shape::shortLived);
LATENCY(Lookup/allowAll/longLived, Kind::allowAll, Operation::lookup, Shape::longLived);
LATENCY(Lookup/allowAll/shortLived, Kind::allowAll, Operation::lookup, Shape::shortLived);
LATENCY(Lookup/fullFilter1M/longLived, Kind::fullFilter1M, Operation::lookup, Shape::longLived);
LATENCY(Lookup/fullFilter1M/shortLived, Kind::fullFilter1M, Operation::lookup, Shape::shortLived);
LATENCY(Lookup/fullFilter1MProxy/longLived, Kind::fullFilter1MProxy, Operation::lookup, Shape::longLived);
LATENCY(Lookup/fullFilter1MProxy/shortLived, Kind::fullFilter1MProxy, Operation::lookup, Shape::shortLived);
BENCHMARK_CAPTURE(connectRate, allowAll, Kind::allowAll)
    ->Name("ProgramClients/ConnectRate/allowAll")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(connectRate, fullFilter1M, Kind::fullFilter1M)
    ->Name("ProgramClients/ConnectRate/fullFilter1M")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
