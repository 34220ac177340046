// The Linux flow host on the real packet path: what it adds to a connect, to
// how many connects eight clients make in a second and what it takes of the
// throughput of one stream and of 64, each against the same namespace without
// our chains, alternating so that drift hits both alike; what this process
// keeps in memory across many connections; and how fast the owner of a new
// socket is found, alone and beside another process's thousand sockets.
//
// The clients are this process's own threads, so every new flow's owner is
// the filter's own process, found at once: what another program's first
// connection costs (a search of the processes, a hop to a worker) is left
// out, and the plain and the filtered path differ in more than the filter.
// The program-client benchmarks of the namespace benchmarks measure that.
//
// `unshare(CLONE_NEWNET)` moves only the calling thread, so this executable
// moves itself into a network namespace of its own in `main`, before any
// thread starts: no rule it writes reaches this machine's firewall. Without
// root or namespaces every benchmark reports that and measures nothing.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "Benchmarks/Platform/LinuxFlowHost/AllowAllFilter.h"
#include "Platform/ContentFilter/Netfilter/SocketOwners.h"
#include "Platform/Dispatch/ManualTimeScope.h"
#include "Benchmarks/Percentile.h"
#include "Tests/Platform/ContentFilter/Netfilter/NamespaceHelper/PeerNamespace.h"

using namespace fenwarden::testing;
using fenwarden::benchmarks::percentile;
using Clock = std::chrono::steady_clock;

namespace {

bool inOwnNamespace = false;

using Filter = fenwarden::benchmarks::AllowAllFilter;

bool measureConnects(std::vector<double>& into, int count) {
    for (int i = 0; i < count; ++i) {
        const double took = connectMicroseconds(closingPort);
        if (took < 0) return false;
        into.push_back(took);
    }
    return true;
}

struct Connects {
    long made = 0;
    long inFirstSecond = 0;
    double seconds = 0;
    bool failed = false;

    double perSecond() const { return static_cast<double>(made) / seconds; }
};

// Connects from `clients` threads at once until `count` were made or
// `seconds` passed.
Connects connectInParallel(int clients, long count, double seconds) {
    std::atomic<long> started{0}, made{0}, inFirstSecond{0};
    std::atomic<bool> failed{false};
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (int client = 0; client < clients; ++client) {
        threads.emplace_back([&] {
            while (!failed && started.fetch_add(1) < count && Clock::now() < end) {
                if (connectMicroseconds(closingPort) < 0) {
                    failed = true;
                    return;
                }
                ++made;
                if (Clock::now() - start < std::chrono::seconds(1)) ++inFirstSecond;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    return {made, inFirstSecond, std::chrono::duration<double>(Clock::now() - start).count(), failed};
}

// `state.range(0)`: 1 decides every new flow on a worker, as a provider that
// cannot answer at once has it.
void connectLatency(benchmark::State& state) {
    constexpr int rounds = 10;
    constexpr int perRound = 1000;  // twice per round: 20,000 connects
    if (!inOwnNamespace) return state.SkipWithError("needs root and network namespaces");
    std::vector<double> filtered, plain;
    for (auto _ : state) {
        Filter filter(state.range(0) == 1);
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

// New connections per second of eight clients, in all and in the first
// second of each run, the filter started just before.
void connectRate(benchmark::State& state) {
    constexpr int rounds = 3;
    constexpr int clients = 8;
    constexpr double seconds = 3;
    constexpr long unbounded = 1L << 40;
    if (!inOwnNamespace) return state.SkipWithError("needs root and network namespaces");
    double filteredMade = 0, filteredSeconds = 0, plainMade = 0, plainSeconds = 0;
    double filteredFirst = 0, plainFirst = 0;
    for (auto _ : state) {
        Filter filter;
        for (int round = 0; round < rounds; ++round) {
            // Turn about first: what one leaves behind in the kernel weighs on both alike.
            Connects plain;
            if (round % 2 == 1) plain = connectInParallel(clients, unbounded, seconds);
            if (!filter.on()) return state.SkipWithError("the filter did not start");
            const auto filtered = connectInParallel(clients, unbounded, seconds);
            filter.off();
            if (round % 2 == 0) plain = connectInParallel(clients, unbounded, seconds);
            if (filtered.failed || plain.failed) return state.SkipWithError("a connect failed");
            filteredMade += static_cast<double>(filtered.made);
            filteredSeconds += filtered.seconds;
            filteredFirst += static_cast<double>(filtered.inFirstSecond);
            plainMade += static_cast<double>(plain.made);
            plainSeconds += plain.seconds;
            plainFirst += static_cast<double>(plain.inFirstSecond);
        }
    }
    state.counters["filtered_per_s"] = filteredMade / filteredSeconds;
    state.counters["plain_per_s"] = plainMade / plainSeconds;
    state.counters["ratio"] = (filteredMade / filteredSeconds) / (plainMade / plainSeconds);
    state.counters["first_second_ratio"] = filteredFirst / plainFirst;
}

// Bytes per second `streams` connections carry together to the discard
// server in a second.
double streamRate(int streams) {
    std::atomic<uint64_t> sent{0};
    std::atomic<bool> failed{false};
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(1);
    std::vector<std::thread> threads;
    for (int stream = 0; stream < streams; ++stream) {
        threads.emplace_back([&] {
            const int fd = connectTo(AF_INET, SOCK_STREAM, discardPort);
            if (fd < 0) {
                failed = true;
                return;
            }
            std::vector<char> chunk(256 * 1024, 'x');
            while (Clock::now() < end) {
                const ssize_t count = write(fd, chunk.data(), chunk.size());
                if (count <= 0) break;
                sent += static_cast<uint64_t>(count);
            }
            close(fd);
        });
    }
    for (auto& thread : threads) thread.join();
    if (failed) return 0;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(sent) / seconds;
}

// `state.range(0)`: the streams at once. The ratio is the median of the
// runs' ratios, the rates the best of each.
void throughput(benchmark::State& state) {
    constexpr int runs = 5;
    if (!inOwnNamespace) return state.SkipWithError("needs root and network namespaces");
    const int streams = static_cast<int>(state.range(0));
    std::vector<double> ratios;
    double bestFiltered = 0, bestPlain = 0;
    for (auto _ : state) {
        Filter filter;
        for (int run = 0; run < runs; ++run) {
            double plain = 0;
            if (run % 2 == 1) plain = streamRate(streams);
            if (!filter.on()) return state.SkipWithError("the filter did not start");
            const double filtered = streamRate(streams);
            filter.off();
            if (run % 2 == 0) plain = streamRate(streams);
            if (filtered <= 0 || plain <= 0) return state.SkipWithError("a stream failed");
            ratios.push_back(filtered / plain);
            bestFiltered = std::max(bestFiltered, filtered);
            bestPlain = std::max(bestPlain, plain);
        }
    }
    state.counters["ratio"] = percentile(ratios, 0.5);
    state.counters["filtered_MBps"] = bestFiltered / 1e6;
    state.counters["plain_MBps"] = bestPlain / 1e6;
}

double residentMiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// What this process, the filter in it, keeps across many connections through
// it: after the first 10,000, after 300,000, after 30 s idle, twice over. The
// host runs on the manual clock, moved on by the time each 10,000 connects
// took, so that it ages its flows as it would; the idle passes at once.
void churn(benchmark::State& state) {
    constexpr int clients = 8;
    constexpr long chunk = 10'000;
    constexpr long first = chunk;
    constexpr long round = 300'000;
    constexpr double idle = 30;
    constexpr double patience = 600;
    if (!inOwnNamespace) return state.SkipWithError("needs root and network namespaces");
    for (auto _ : state) {
        platform::ManualTimeScope time;
        Filter filter;
        if (!filter.on()) return state.SkipWithError("the filter did not start");
        auto connects = [&](long count) {
            for (long done = 0; done < count; done += chunk) {
                const auto made = connectInParallel(clients, chunk, patience);
                if (made.failed || made.made != chunk) return false;
                time.advance(made.seconds);
            }
            return true;
        };
        if (!connects(first)) return state.SkipWithError("a connect failed");
        state.counters["after_10k_MiB"] = residentMiB();
        for (const char* name : {"1", "2"}) {
            if (!connects(round - (name[0] == '1' ? first : 0))) return state.SkipWithError("a connect failed");
            state.counters[std::string("after_300k_MiB_") + name] = residentMiB();
            time.advance(idle);
            // The ticks reach the packet thread as commands: it takes them on its own time.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            state.counters[std::string("after_idle_MiB_") + name] = residentMiB();
        }
        filter.off();
    }
    state.counters["ratio_idle_to_10k"] = state.counters["after_idle_MiB_1"] / state.counters["after_10k_MiB"];
    state.counters["growth_between_rounds"] =
        state.counters["after_idle_MiB_2"] / state.counters["after_idle_MiB_1"];
}

// A connected UDP socket of this process on loopback, and its ends.
int openSocket(platform::SocketEnds& ends) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(discardPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    const auto* address = reinterpret_cast<const uint8_t*>(&local.sin_addr);
    ends = {AF_INET, IPPROTO_UDP, platform::Bytes(address, address + 4), platform::Bytes{127, 0, 0, 1},
            ntohs(local.sin_port), discardPort};
    return fd;
}

// Another process holding `count` sockets as `user`; it ends when the pipe closes.
struct Holder {
    pid_t pid = -1;
    int release = -1;

    bool start(int count, uid_t user) {
        int ready[2], hold[2];
        if (pipe(ready) != 0 || pipe(hold) != 0) return false;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(hold[1]);
            rlimit room{rlim_t(count) + 64, rlim_t(count) + 64};
            bool made = setrlimit(RLIMIT_NOFILE, &room) == 0 && setresuid(user, user, user) == 0;
            platform::SocketEnds ends;
            for (int index = 0; made && index < count; ++index) made = openSocket(ends) >= 0;
            (void)!write(ready[1], made ? "y" : "n", 1);
            char byte;
            (void)!read(hold[0], &byte, 1);
            _exit(0);
        }
        close(ready[1]);
        close(hold[0]);
        release = hold[1];
        char answer = 'n';
        (void)!read(ready[0], &answer, 1);
        close(ready[0]);
        return answer == 'y';
    }
    void stop() {
        close(release);
        waitpid(pid, nullptr, 0);
    }
};

// The median time of finding the owner of a socket never seen before: a new
// socket each time, as every new connection has, from a program that has
// connected before. A lookup over the time limit answers nothing but keeps
// what it read, so the same socket is asked again before giving up.
double newSocketLookupMicroseconds(int count) {
    platform::SocketOwners owners(platform::SocketOwners::standardSystem());
    std::vector<double> took;
    for (int index = -1; index < count; ++index) {
        platform::SocketEnds ends;
        const int fd = openSocket(ends);
        if (fd < 0) return -1;
        const auto start = Clock::now();
        bool found = owners.tokenFor(ends, geteuid()).has_value();
        const double lookup = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        found = found || owners.tokenFor(ends, geteuid()).has_value();
        close(fd);
        if (!found) return -1;
        // The first finds this program among all processes: not what is measured.
        if (index >= 0) took.push_back(lookup);
    }
    return percentile(took, 0.5);
}

// Lookups while nobody else holds sockets, while another user's process holds
// 1,000, and while a process of the same user holds 1,000, alternating so
// that drift hits all alike.
void socketOwnerLookups(benchmark::State& state) {
    constexpr int rounds = 5;
    constexpr int perRound = 2000;
    constexpr int held = 1000;
    constexpr uid_t nobody = 65534;
    if (!inOwnNamespace) return state.SkipWithError("needs root and network namespaces");
    run("ip link set lo up");
    std::vector<double> alone, otherUser, sameUser;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            alone.push_back(newSocketLookupMicroseconds(perRound));
            for (auto [user, into] : {std::pair{nobody, &otherUser}, std::pair{geteuid(), &sameUser}}) {
                Holder holder;
                if (!holder.start(held, user)) return state.SkipWithError("the holder could not open its sockets");
                into->push_back(newSocketLookupMicroseconds(perRound));
                holder.stop();
            }
        }
    }
    for (const auto* figures : {&alone, &otherUser, &sameUser}) {
        if (std::any_of(figures->begin(), figures->end(), [](double figure) { return figure < 0; }))
            return state.SkipWithError("a socket's owner was not found");
    }
    state.counters["alone_us"] = percentile(alone, 0.5);
    state.counters["other_user_1000_us"] = percentile(otherUser, 0.5);
    state.counters["same_user_1000_us"] = percentile(sameUser, 0.5);
    state.counters["ratio_other_user"] = percentile(otherUser, 0.5) / percentile(alone, 0.5);
    state.counters["ratio_same_user"] = percentile(sameUser, 0.5) / percentile(alone, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
    inOwnNamespace = geteuid() == 0 && unshare(CLONE_NEWNET) == 0 && startPeer();
    benchmark::Initialize(&argc, argv);
    // First: what the others leave in this process would count as its own.
    benchmark::RegisterBenchmark("LinuxFlowHost/Churn", churn)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("LinuxFlowHost/ConnectLatency", connectLatency)
        ->ArgName("onWorkers")
        ->DenseRange(0, 1)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("LinuxFlowHost/ConnectRate", connectRate)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("LinuxFlowHost/Throughput", throughput)
        ->ArgName("streams")
        ->Arg(1)
        ->Arg(64)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("SocketOwners/Lookup", socketOwnerLookups)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
