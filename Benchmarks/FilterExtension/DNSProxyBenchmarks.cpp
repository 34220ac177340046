// The DNS proxy's UDP path: a fake flow hands queries to the provider, which
// forwards them over the loopback to a small server and hands the answers
// back; the same run asks the server straight from a socket for comparison.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "FenwardenRules/Wire/DNSMessage.h"
#include "FilterExtension/DNSProxy/DNSProxyProvider.h"
#include "FilterExtension/DNSProxy/DNSTestSupport.h"
#include "Support/Platform/FakeAppProxyFlows.h"
#include "Support/SplitRoutesWorld.h"

namespace {

using fenwarden::DNSProxyProvider;
using platform::Bytes;
using Clock = std::chrono::steady_clock;

// Throughput is measured with this many queries outstanding; the latency samples further down send
// one at a time.
constexpr size_t inFlight = 64;
constexpr size_t latencySamples = 2000;

// Answers every query with one A record until stopped.
class AnsweringServer {
public:
    AnsweringServer() : thread([this] { run(); }) {}
    ~AnsweringServer() {
        // The flag is set before the wake-up query is sent. The other way round, the thread could
        // answer the query, find the flag still clear and wait in receive() again, and join()
        // would never return.
        stopping = true;
        Bytes wake = dnstest::query(0, "stop.example");
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        auto to = address();
        ::sendto(fd, wake.data(), wake.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ::close(fd);
        thread.join();
    }
    uint16_t port() const { return server.port(); }
    sockaddr_in address() const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(server.port());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return to;
    }

private:
    void run() {
        // The wake-up query is answered like any other; the flag is looked at only between
        // queries.
        while (!stopping) {
            auto asked = server.receive(-1);
            if (asked) server.reply(*asked, dnstest::answer(asked->data));
        }
    }
    dnstest::LoopbackServer server;
    std::atomic<bool> stopping{false};
    // Declared last because members are constructed in this order: run() starts at once and uses
    // the server and the flag.
    std::thread thread;
};

// Builds a provider whose route questions get no answer and whose interfaces never count as real
// networks. Each learned reply is still parsed, so that the proxied path bears the cost of reading
// the answer.
std::shared_ptr<DNSProxyProvider> makeProvider(std::shared_ptr<fenwarden::SplitRoutes> routes) {
    DNSProxyProvider::Services services;
    services.splitRoutes = std::move(routes);
    services.routeTable = [](const std::string&) { return std::nullopt; };
    services.routeInterface = [](const std::string&) { return std::nullopt; };
    services.isRealNetwork = [](const std::string&) { return false; };
    services.learn = [](platform::ByteSpan reply, bool) { benchmark::DoNotOptimize(fenwarden::DNSMessage::parse(reply)); };
    std::vector<platform::NWPathMonitor> none;
    return DNSProxyProvider::make(services, std::make_unique<fenwarden::RealInterfaces>(std::move(none)),
                                  platform::Logger("benchmark", "dns"));
}

// Queries through the proxy, `count` in flight at once; the seconds taken.
double proxied(platform::FakeUDPFlow& flow, uint16_t port, size_t count, size_t& written) {
    platform::NEAppProxyUDPFlow::Datagrams batch;
    for (size_t each = 0; each < count; ++each) {
        // IDs start at 1 and differ within a batch, so the queries in flight at the same time can
        // be told apart.
        batch.push_back({dnstest::query(uint16_t(each + 1), "host.example"), platform::NWEndpoint::hostPort("127.0.0.1", port)});
    }
    const auto start = Clock::now();
    flow.deliver(std::move(batch));
    written += count;
    flow.waitForWritten(written);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The same straight from a socket.
double direct(int fd, const sockaddr_in& to, size_t count) {
    const auto start = Clock::now();
    for (size_t each = 0; each < count; ++each) {
        Bytes asked = dnstest::query(uint16_t(each + 1), "host.example");
        ::sendto(fd, asked.data(), asked.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    Bytes reply(512);
    // Counts replies without matching their IDs: as many are awaited as queries were sent, in
    // whatever order they come.
    for (size_t each = 0; each < count; ++each) ::recv(fd, reply.data(), reply.size(), 0);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy because it sorts. Of 2000 values, a share of 0.5 picks index 1000 and 0.99 picks
// index 1980; the minimum keeps a share of 1 on the last value. The values must not be empty, or
// size() - 1 would wrap.
double percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(share * double(values.size())))];
}

void UDPQuery(benchmark::State& state) {
    // Declared first so that it is destroyed last, after the flow and the provider that send to
    // it.
    AnsweringServer server;
    // The split routes over scripted neighbours: the shared ones read the
    // daemon's environment, which only the daemon's start sets. The routes
    // refer to the neighbours: neither is freed, as the shared ones.
    static auto* const neighbours = new fenwarden::testing::FakeNeighbours;
    // The library may call this function several times while it settles on an iteration count;
    // being static, the routes are made once and serve every call.
    static auto* const routes = new std::shared_ptr<fenwarden::SplitRoutes>(
        std::make_shared<fenwarden::SplitRoutes>(*neighbours));
    auto provider = makeProvider(*routes);
    auto flow = std::make_shared<platform::FakeUDPFlow>();
    // The flow is handed over once and stays in use for all rounds and samples, so opening it is
    // not part of the figures.
    provider->handleNewFlow(flow);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const auto to = server.address();
    size_t written = 0;
    double proxiedSeconds = 0, directSeconds = 0;
    size_t rounds = 0;
    // Each round runs both ways back to back, so a change in the machine's load falls on both
    // alike. The benchmark's own time covers the two together; the separate sums feed the
    // counters.
    for (auto _ : state) {
        proxiedSeconds += proxied(*flow, server.port(), inFlight, written);
        directSeconds += direct(fd, to, inFlight);
        ++rounds;
    }
    std::vector<double> added;
    for (size_t sample = 0; sample < latencySamples; ++sample) {
        const double through = proxied(*flow, server.port(), 1, written);
        // Seconds become microseconds: 0.00012 through the proxy against 0.00004 direct is 80
        // added. A single sample can be negative when the direct query happens to be the slower
        // one.
        added.push_back((through - direct(fd, to, 1)) * 1e6);
    }
    // 100 rounds are 6400 queries; taking 0.2 seconds, they make 32,000 a second. A ratio below 1
    // means that the proxy is slower than the bare socket.
    const double proxiedQPS = double(rounds * inFlight) / proxiedSeconds;
    const double directQPS = double(rounds * inFlight) / directSeconds;
    state.counters["proxied_qps"] = proxiedQPS;
    state.counters["direct_qps"] = directQPS;
    state.counters["qps_ratio"] = proxiedQPS / directQPS;
    state.counters["added_median_us"] = percentile(added, 0.5);
    state.counters["added_p99_us"] = percentile(added, 0.99);
    ::close(fd);
    provider->stopProxy(platform::NEProviderStopReason::none, [] {});
}
// Real time, because the answers are made on the server's thread while this one waits, and the CPU
// time of this thread would miss that.
BENCHMARK(UDPQuery)->Name("DNSProxy/UDPQuery")->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
