// What the built daemon adds to a connect: its whole filter, with a
// million-domain block list, deciding each new connection of a program that
// runs as "nobody", against the same connects with the daemon stopped (and
// its chains gone), alternating so that drift hits both alike. The daemon
// runs in this executable's own network namespace, beside the peer namespace
// that serves the connects.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "Benchmarks/FilterExtension/Namespaced/DaemonRun.h"
#include "Benchmarks/Percentile.h"
#include "Tests/Platform/ContentFilter/Netfilter/NamespaceHelper/PeerNamespace.h"

namespace {

using namespace fenwarden::benchmarks;
using Clock = std::chrono::steady_clock;

constexpr uid_t nobody = 65534;

// Rules written here must never reach the firewall of the namespace this
// executable was started in (its parent's).
bool inOwnNetworkNamespace() {
    struct stat own {}, parent {};
    const std::string parentNamespace = "/proc/" + std::to_string(getppid()) + "/ns/net";
    return stat("/proc/self/ns/net", &own) == 0 && stat(parentNamespace.c_str(), &parent) == 0 &&
           own.st_ino != parent.st_ino;
}

// `count` connects by a new process running as nobody; empty when one failed.
std::vector<double> connectsAsNobody(int count) {
    int results[2];
    if (pipe(results) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        close(results[0]);
        if (setresgid(nobody, nobody, nobody) != 0 || setresuid(nobody, nobody, nobody) != 0) _exit(1);
        for (int index = 0; index < count; ++index) {
            const double took = fenwarden::testing::connectMicroseconds(fenwarden::testing::discardPort);
            if (write(results[1], &took, sizeof took) != sizeof took || took < 0) _exit(1);
        }
        _exit(0);
    }
    close(results[1]);
    std::vector<double> took;
    double one = 0;
    while (read(results[0], &one, sizeof one) == sizeof one) took.push_back(one);
    close(results[0]);
    waitpid(child, nullptr, 0);
    const bool failed = int(took.size()) != count || std::any_of(took.begin(), took.end(), [](double each) {
                            return each < 0;
                        });
    return failed ? std::vector<double>() : took;
}

void fullFilterConnectLatency(benchmark::State& state) {
    constexpr int rounds = 4;
    constexpr int perRound = 2000;
    if (geteuid() != 0 || !inOwnNetworkNamespace()) return state.SkipWithError("needs root and network namespaces");
    static const bool peer = fenwarden::testing::startPeer();
    if (!peer) return state.SkipWithError("the peer namespace could not be made");
    const DaemonScratch scratch(R"({"mode":"enforce","listMode":"blocklist","blockText":")" +
                                escapedBenchmarkHostsText() + R"("})");
    if (!scratch.made) return state.SkipWithError("no scratch folder");
    std::vector<double> filtered, plain;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            const auto daemon = startDaemon(scratch, false);
            if (!daemon) return state.SkipWithError("the daemon did not become ready");
            const auto through = connectsAsNobody(perRound);
            stopDaemon(*daemon);
            const auto beside = connectsAsNobody(perRound);
            if (through.empty() || beside.empty()) return state.SkipWithError("a connect failed");
            filtered.insert(filtered.end(), through.begin(), through.end());
            plain.insert(plain.end(), beside.begin(), beside.end());
        }
    }
    state.counters["p50_us"] = percentile(filtered, 0.5);
    state.counters["p99_us"] = percentile(filtered, 0.99);
    state.counters["p50_added_us"] = percentile(filtered, 0.5) - percentile(plain, 0.5);
    state.counters["p99_added_us"] = percentile(filtered, 0.99) - percentile(plain, 0.99);
    state.counters["p50_ratio"] = percentile(filtered, 0.5) / percentile(plain, 0.5);
}
BENCHMARK(fullFilterConnectLatency)
    ->Name("LinuxFlowHost/ConnectLatency/fullFilter1M")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
