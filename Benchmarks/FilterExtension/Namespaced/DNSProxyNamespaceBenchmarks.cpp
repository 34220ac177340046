// The DNS proxy on the real path: programs' lookups intercepted by the
// kernel's rules, forwarded by the provider and answered from the address
// asked, against the same lookups sent straight to the server (a socket with
// the proxy's exempt mark) in the same run, interleaved so that drift hits
// both alike. The server is a small responder of our own in a second
// namespace behind a veth. Each runs without a list and with an allow list
// of a million domains that every query's name is checked against.
//
// `unshare(CLONE_NEWNET)` moves only the calling thread, so `main` moves the
// process into a namespace of its own before any thread starts: no rule the
// proxy writes reaches this machine's firewall. Without root or namespaces
// every benchmark reports that and measures nothing.
//
// The proxy runs in this process: its CPU in a round is the process's less
// that of the clients, the responder and the main thread. So do its
// clients: every query's owner is the proxy's own process, known at once,
// and no packet filter runs; another program's lookups, a new program's
// first and the packet path's new UDP flow are left out. The program-client
// benchmarks measure those against the built daemon.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "Benchmarks/FenwardenRules/ListTextGenerator.h"
#include "Benchmarks/FilterExtension/Namespaced/DNSServerNamespace.h"
#include "Benchmarks/Percentile.h"
#include "FenwardenRules/Wire/DNSMessage.h"
#include "FilterExtension/DNSProxy/DNSProxyProvider.h"
#include "FilterExtension/DNSProxy/DNSTestSupport.h"
#include "FilterExtension/DNSProxy/FlowOwners.h"
#include "FilterExtension/DNSProxy/RealInterfaces.h"
#include "Platform/AppProxy/DNSProxyHost.h"
#include "Platform/AppProxy/ProxyMarks.h"
#include "Support/Numbered.h"
#include "Support/SplitRoutesWorld.h"

using fenwarden::benchmarks::percentile;

namespace {

using platform::Bytes;
using Clock = std::chrono::steady_clock;

constexpr const char* serverAddress = "10.53.0.2";
constexpr int patienceMilliseconds = 2000;
constexpr size_t latencyPairs = 2000;
constexpr size_t rateClients = 8;
constexpr size_t rateWindow = 64;
constexpr size_t rateRounds = 20;

bool inOwnNamespace = false;

sockaddr_in serverEndpoint() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    inet_pton(AF_INET, serverAddress, &address.sin_addr);
    return address;
}

double cpuSeconds(clockid_t clock) {
    timespec spent{};
    clock_gettime(clock, &spent);
    return double(spent.tv_sec) + double(spent.tv_nsec) / 1e9;
}

// The server's namespace, its responder and the proxy with its interception.
struct World {
    fenwarden::benchmarks::DNSServerNamespace server;
    bool ready = false;
    fenwarden::testing::FakeNeighbours neighbours;
    std::shared_ptr<fenwarden::SplitRoutes> routes = std::make_shared<fenwarden::SplitRoutes>(neighbours);
    std::shared_ptr<platform::InterceptingDNSProxyHost> host;
    std::shared_ptr<fenwarden::DNSProxyProvider> provider;

    World() {
        if (!inOwnNamespace) return;
        if (!server.start({"fw-dnsbench-" + std::to_string(getpid()), "v0", "10.53.0.1", serverAddress})) return;
        neighbours.policy.listMode = fenwarden::Policy::ListMode::allowlist;
        host = platform::InterceptingDNSProxyHost::make(fenwarden::flowOwner, fenwarden::flowOwnerAtOnce);
        fenwarden::DNSProxyProvider::Services services;
        services.splitRoutes = routes;
        services.routeTable = [](const std::string& address) -> std::optional<std::string> {
            if (address == serverAddress) return "v0";
            return std::nullopt;
        };
        services.routeInterface = [](const std::string&) { return std::nullopt; };
        services.isRealNetwork = [](const std::string& name) { return name == "v0"; };
        services.learn = [](platform::ByteSpan reply, bool) {
            benchmark::DoNotOptimize(fenwarden::DNSMessage::parse(reply));
        };
        provider = fenwarden::DNSProxyProvider::make(services, std::make_unique<fenwarden::RealInterfaces>(),
                                                     platform::Logger("benchmark", "dns"));
        std::optional<std::optional<int>> started;
        host->enable(provider, [&](std::optional<int> error) { started = error; });
        ready = started && !*started;
    }
    // Only the interception and the namespace go: the process ends next.
    void finish() {
        if (host) host->disable(platform::NEProviderStopReason::userInitiated);
        server.remove();
    }

    void useList(bool large) {
        std::lock_guard guard(neighbours.lock);
        neighbours.policy.list = large ? fenwarden::benchmarks::benchmarkSiteList() : fenwarden::SharedSiteList();
    }
};

World* made = nullptr;

World& world() {
    if (!made) made = new World;
    return *made;
}

// A program's socket: straight to the server when `direct` (the proxy's own
// mark passes the interception by).
int clientSocket(bool direct) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (direct) {
        const uint32_t mark = platform::dnsProxyExemptMark;
        ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    }
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    return fd;
}

// A name no list holds, so a list is searched to its end.
std::string nameFor(size_t index) { return testsupport::numbered("n", index).append(".unlisted.example"); }

// Sends the queries and waits for as many answers; answers how many came.
size_t askAll(int fd, const std::vector<Bytes>& queries) {
    const auto to = serverEndpoint();
    for (const auto& query : queries) {
        ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    size_t answered = 0;
    uint8_t reply[2048];
    while (answered < queries.size()) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, patienceMilliseconds) != 1) break;
        if (::recv(fd, reply, sizeof reply, 0) > 0) ++answered;
    }
    return answered;
}

// One lookup from a fresh socket, as a resolver library makes it; its
// microseconds, or none when it went unanswered.
std::optional<double> lookUp(bool direct, size_t index) {
    const int fd = clientSocket(direct);
    const auto start = Clock::now();
    const bool answered = askAll(fd, {dnstest::query(uint16_t(index), nameFor(index))}) == 1;
    const double took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    ::close(fd);
    if (!answered) return std::nullopt;
    return took;
}

bool skipUnlessReady(benchmark::State& state) {
    if (world().ready) return false;
    state.SkipWithError("needs root and network namespaces");
    return true;
}

void latency(benchmark::State& state) {
    if (skipUnlessReady(state)) return;
    world().useList(state.range(0) != 0);
    std::vector<double> direct, proxied;
    size_t unanswered = 0, index = 0;
    for (auto _ : state) {
        for (size_t pair = 0; pair < latencyPairs; ++pair, ++index) {
            for (bool straight : {true, false}) {
                const auto took = lookUp(straight, index);
                if (!took) ++unanswered;
                else (straight ? direct : proxied).push_back(*took);
            }
        }
    }
    const double directP50 = percentile(direct, 0.5), directP99 = percentile(direct, 0.99);
    const double proxiedP50 = percentile(proxied, 0.5), proxiedP99 = percentile(proxied, 0.99);
    state.counters["direct_p50_us"] = directP50;
    state.counters["proxied_p50_us"] = proxiedP50;
    state.counters["added_p50_us"] = proxiedP50 - directP50;
    state.counters["added_p99_us"] = proxiedP99 - directP99;
    state.counters["p50_ratio"] = proxiedP50 / directP50;
    state.counters["worst_ms"] = percentile(proxied, 1.0) / 1000;
    state.counters["unanswered"] = double(unanswered);
}
BENCHMARK(latency)->Name("DNSProxy/Latency")->ArgName("list1M")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Every client keeps a window of queries outstanding on one socket.
struct Round {
    double perSecond = 0;
    double proxyCPU = 0;  // seconds
    size_t unanswered = 0;
};

Round rate(bool direct) {
    std::atomic<size_t> lost{0};
    std::mutex spentLock;
    double clientsCPU = 0;
    std::vector<std::thread> clients;
    const double processBefore = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double mainBefore = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const double responderBefore = cpuSeconds(world().server.responderClock());
    const auto start = Clock::now();
    for (size_t client = 0; client < rateClients; ++client) {
        clients.emplace_back([direct, client, &lost, &spentLock, &clientsCPU] {
            const int fd = clientSocket(direct);
            std::vector<Bytes> window;
            for (size_t each = 0; each < rateWindow; ++each) {
                const size_t index = client * rateWindow + each;
                window.push_back(dnstest::query(uint16_t(index), nameFor(index)));
            }
            for (size_t round = 0; round < rateRounds; ++round) lost += rateWindow - askAll(fd, window);
            ::close(fd);
            std::lock_guard guard(spentLock);
            clientsCPU += cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        });
    }
    for (auto& client : clients) client.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    Round round;
    round.unanswered = lost;
    round.perSecond = double(rateClients * rateWindow * rateRounds - lost) / seconds;
    round.proxyCPU = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processBefore - clientsCPU -
                     (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - mainBefore) -
                     (cpuSeconds(world().server.responderClock()) - responderBefore);
    return round;
}

// Lookups per second of all, straight and through the proxy, and the
// proxy's CPU per round with its spread between rounds (most / least).
void rateBenchmark(benchmark::State& state) {
    if (skipUnlessReady(state)) return;
    world().useList(state.range(0) != 0);
    double directSum = 0, proxiedSum = 0;
    std::vector<double> proxyCPU;
    size_t unanswered = 0;
    for (auto _ : state) {
        const Round straight = rate(true);
        const Round proxied = rate(false);
        directSum += straight.perSecond;
        proxiedSum += proxied.perSecond;
        proxyCPU.push_back(proxied.proxyCPU);
        unanswered += straight.unanswered + proxied.unanswered;
    }
    const double rounds = double(state.iterations());
    const auto [least, most] = std::minmax_element(proxyCPU.begin(), proxyCPU.end());
    state.counters["direct_per_s"] = directSum / rounds;
    state.counters["proxied_per_s"] = proxiedSum / rounds;
    state.counters["rate_ratio"] = proxiedSum / directSum;
    state.counters["proxy_cpu_ms"] = 1000 * std::accumulate(proxyCPU.begin(), proxyCPU.end(), 0.0) / rounds;
    state.counters["cpu_spread"] = *most / *least;
    state.counters["unanswered"] = double(unanswered);
}
BENCHMARK(rateBenchmark)->Name("DNSProxy/Rate")->ArgName("list1M")->Arg(0)->Arg(1)->Iterations(5)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    inOwnNamespace = geteuid() == 0 && unshare(CLONE_NEWNET) == 0;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (made) made->finish();
    return 0;
}
