// The Linux flow host on the real packet path: what it adds to a connect and
// what it takes of a stream's throughput, each against the same namespace
// without our chains, alternating so that drift hits both alike; and how fast
// the owners of many processes' sockets are found once cached.
//
// `unshare(CLONE_NEWNET)` moves only the calling thread, so this executable
// moves itself into a network namespace of its own in `main`, before any
// thread starts: no rule it writes reaches this machine's firewall. Without
// root or namespaces every benchmark reports that and measures nothing.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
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

// A socket of a child process and its ends; the child waits until the pipe closes.
struct ChildSockets {
    std::vector<platform::SocketEnds> ends;
    std::vector<pid_t> children;
    int release = -1;  // closing it ends every child
};

// `processes` children holding `each` connected UDP sockets apiece on loopback.
ChildSockets startChildren(int processes, int each) {
    ChildSockets made;
    int hold[2];
    if (pipe(hold) != 0) return made;
    for (int process = 0; process < processes; ++process) {
        std::vector<int> sockets;
        for (int i = 0; i < each; ++i) {
            const int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(discardPort);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
            sockaddr_in local{};
            socklen_t length = sizeof local;
            getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
            const auto* address = reinterpret_cast<const uint8_t*>(&local.sin_addr);
            made.ends.push_back({AF_INET, IPPROTO_UDP, platform::Bytes(address, address + 4),
                                 platform::Bytes{127, 0, 0, 1}, ntohs(local.sin_port), discardPort});
            sockets.push_back(fd);
        }
        const pid_t child = fork();
        if (child == 0) {
            close(hold[1]);
            char byte;
            (void)!read(hold[0], &byte, 1);
            _exit(0);
        }
        made.children.push_back(child);
        // The child is the only holder now.
        for (int fd : sockets) close(fd);
    }
    close(hold[0]);
    made.release = hold[1];
    return made;
}

void endChildren(const ChildSockets& made) {
    close(made.release);
    for (pid_t child : made.children) waitpid(child, nullptr, 0);
}

void socketOwnerLookups(benchmark::State& state) {
    if (!inOwnNamespace) return state.SkipWithError("needs root and network namespaces");
    run("ip link set lo up");
    const auto made = startChildren(200, 10);
    platform::SocketOwners owners(platform::SocketOwners::standardSystem());
    // Warm: every child found once (a scan over the time limit answers
    // nothing but fills the cache).
    for (const auto& ends : made.ends) {
        if (!owners.tokenFor(ends, 0) && !owners.tokenFor(ends, 0)) {
            endChildren(made);
            return state.SkipWithError("a child's socket has no owner");
        }
    }
    size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(owners.tokenFor(made.ends[next], 0));
        next = (next + 1) % made.ends.size();
    }
    state.SetItemsProcessed(state.iterations());
    endChildren(made);
}

}  // namespace

int main(int argc, char** argv) {
    inOwnNamespace = geteuid() == 0 && unshare(CLONE_NEWNET) == 0 && startPeer();
    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("LinuxFlowHost/ConnectLatency", connectLatency)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("LinuxFlowHost/Throughput", throughput)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("SocketOwners/Lookup", socketOwnerLookups)->Unit(benchmark::kMicrosecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
