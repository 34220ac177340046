// The Linux flow host on the real packet path: what it adds to a connect and
// what it takes of a stream's throughput, each against the same namespace
// without our chains, alternating so that drift hits both alike.
//
// `unshare(CLONE_NEWNET)` moves only the calling thread, so this executable
// moves itself into a network namespace of its own in `main`, before any
// thread starts: no rule it writes reaches this machine's firewall. Without
// root or namespaces every benchmark reports that and measures nothing.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "Platform/ContentFilter/Netfilter/NetfilterFlowHost.h"
#include "Platform/ContentFilter/NEFilterDataProvider.h"
#include "Platform/ContentFilter/NEFilterSettings.h"
#include "Platform/ContentFilter/NEProviderStopReason.h"
#include "Tests/Platform/ContentFilter/Netfilter/NamespaceHelper/PeerNamespace.h"

using namespace fenwarden::testing;
using Clock = std::chrono::steady_clock;

namespace {

bool inOwnNamespace = false;

// The host with a provider that allows every flow, every new flow asked,
// its process found first.
class Filter {
public:
    bool on() {
        if (!host->enable([] { return std::make_shared<platform::NEFilterDataProvider>(); })) return false;
        std::promise<bool> applied;
        host->apply(platform::NEFilterSettings{{}, platform::NEFilterAction::filterData},
                    [&applied](std::optional<platform::NEFilterError> error) { applied.set_value(!error); });
        return applied.get_future().get();
    }
    void off() { host->disable(platform::NEProviderStopReason::userInitiated); }

private:
    std::shared_ptr<platform::NetfilterFlowHost> host =
        platform::NetfilterFlowHost::make(
            {.outboundQueue = 30,
             .inboundQueue = 31,
             .failsClosed = [] { return false; },
             .owners = std::make_shared<platform::SocketOwners>(platform::SocketOwners::standardSystem())});
};

// One connect's time in microseconds; negative when it failed. The socket
// closes with a reset, so 20,000 of them leave no ports waiting.
double connectMicroseconds() {
    const auto start = Clock::now();
    const int fd = connectTo(AF_INET, SOCK_STREAM, discardPort);
    const auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (fd < 0) return -1;
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
    return took;
}

bool measureConnects(std::vector<double>& into, int count) {
    for (int i = 0; i < count; ++i) {
        const double took = connectMicroseconds();
        if (took < 0) return false;
        into.push_back(took);
    }
    return true;
}

double percentile(std::vector<double> values, double share) {
    const auto at = values.begin() + static_cast<long>(share * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), at, values.end());
    return *at;
}

void connectLatency(benchmark::State& state) {
    constexpr int rounds = 10;
    constexpr int perRound = 1000;  // twice per round: 20,000 connects
    if (!inOwnNamespace) return state.SkipWithError("needs root and network namespaces");
    std::vector<double> filtered, plain;
    for (auto _ : state) {
        Filter filter;
        for (int round = 0; round < rounds; ++round) {
            if (!filter.on()) return state.SkipWithError("the filter did not start");
            const bool passed = measureConnects(filtered, perRound);
            filter.off();
            if (!passed) return state.SkipWithError("a connect through the filter failed");
            if (!measureConnects(plain, perRound)) return state.SkipWithError("a connect failed");
        }
    }
    state.counters["p50_us"] = percentile(filtered, 0.5);
    state.counters["p99_us"] = percentile(filtered, 0.99);
    state.counters["p50_added_us"] = percentile(filtered, 0.5) - percentile(plain, 0.5);
    state.counters["p99_added_us"] = percentile(filtered, 0.99) - percentile(plain, 0.99);
}

// Bytes per second one connection carries to the discard server in a second.
double streamRate() {
    const int fd = connectTo(AF_INET, SOCK_STREAM, discardPort);
    if (fd < 0) return 0;
    std::vector<char> chunk(256 * 1024, 'x');
    uint64_t sent = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(1);
    while (Clock::now() < end) {
        const ssize_t count = write(fd, chunk.data(), chunk.size());
        if (count <= 0) break;
        sent += static_cast<uint64_t>(count);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    close(fd);
    return static_cast<double>(sent) / seconds;
}

void throughput(benchmark::State& state) {
    constexpr int runs = 5;
    if (!inOwnNamespace) return state.SkipWithError("needs root and network namespaces");
    double bestRatio = 0, bestFiltered = 0, bestPlain = 0;
    for (auto _ : state) {
        Filter filter;
        for (int run = 0; run < runs; ++run) {
            if (!filter.on()) return state.SkipWithError("the filter did not start");
            const double filtered = streamRate();
            filter.off();
            const double plain = streamRate();
            if (filtered <= 0 || plain <= 0) return state.SkipWithError("a stream failed");
            bestRatio = std::max(bestRatio, filtered / plain);
            bestFiltered = std::max(bestFiltered, filtered);
            bestPlain = std::max(bestPlain, plain);
        }
    }
    state.counters["ratio"] = bestRatio;
    state.counters["filtered_MBps"] = bestFiltered / 1e6;
    state.counters["plain_MBps"] = bestPlain / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    inOwnNamespace = geteuid() == 0 && unshare(CLONE_NEWNET) == 0 && startPeer();
    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("LinuxFlowHost/ConnectLatency", connectLatency)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("LinuxFlowHost/Throughput", throughput)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
