// fenwarden-benchmark-client: a program of its own for the program-client
// benchmarks, run as another user, as browsers, package managers and
// resolvers are: the daemon meets it as any other program's process.
//
//     fenwarden-benchmark-client connect COUNT
//     fenwarden-benchmark-client lookup SERVER FIRST COUNT
//     fenwarden-benchmark-client connect-rate THREADS SECONDS
//
// "connect": COUNT connects, one after another, to the peer namespace's
// closing server; "lookup": COUNT lookups of names numbered from FIRST, each
// from a fresh UDP socket, as a resolver library makes them, to the DNS
// server at SERVER. Each writes one line per attempt to standard output: its
// microseconds, or -1 when it failed or went unanswered. "connect-rate":
// THREADS threads connect for SECONDS; one line, "MADE SECONDS", or "-1 0"
// when a connect failed.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "FilterExtension/DNSProxy/DNSTestSupport.h"
#include "Support/Numbered.h"
#include "Tests/Platform/ContentFilter/Netfilter/NamespaceHelper/PeerNamespace.h"

namespace {

using Clock = std::chrono::steady_clock;
using fenwarden::testing::closingPort;
using fenwarden::testing::connectMicroseconds;

constexpr int patienceMilliseconds = 2000;

double lookupMicroseconds(const sockaddr_in& server, uint16_t id, const std::string& name) {
    const auto query = dnstest::query(id, name);
    const auto start = Clock::now();
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    bool answered = false;
    if (::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server) ==
        ssize_t(query.size())) {
        pollfd ready{fd, POLLIN, 0};
        uint8_t reply[2048];
        answered = ::poll(&ready, 1, patienceMilliseconds) == 1 && ::recv(fd, reply, sizeof reply, 0) > 2 &&
                   reply[0] == query[0] && reply[1] == query[1];
    }
    const double took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    ::close(fd);
    return answered ? took : -1;
}

int lookups(const char* address, long first, long count) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(53);
    if (::inet_pton(AF_INET, address, &server.sin_addr) != 1) return 2;
    for (long index = first; index < first + count; ++index) {
        const auto name = testsupport::numbered("n", size_t(index)).append(".unlisted.example");
        std::printf("%.1f\n", lookupMicroseconds(server, uint16_t(index), name));
    }
    return 0;
}

int connects(long count) {
    for (long index = 0; index < count; ++index) std::printf("%.1f\n", connectMicroseconds(closingPort));
    return 0;
}

int connectRate(int threads, double seconds) {
    std::atomic<long> made{0};
    std::atomic<bool> failed{false};
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    std::vector<std::thread> clients;
    for (int client = 0; client < threads; ++client) {
        clients.emplace_back([&] {
            while (!failed && Clock::now() < end) {
                if (connectMicroseconds(closingPort) < 0) failed = true;
                else ++made;
            }
        });
    }
    for (auto& client : clients) client.join();
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (failed) std::printf("-1 0\n");
    else std::printf("%ld %.6f\n", made.load(), took);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "connect" && argc == 3) return connects(std::atol(argv[2]));
    if (what == "lookup" && argc == 5) return lookups(argv[2], std::atol(argv[3]), std::atol(argv[4]));
    if (what == "connect-rate" && argc == 4) return connectRate(std::atoi(argv[2]), std::atof(argv[3]));
    std::fprintf(stderr, "usage: %s connect COUNT | lookup SERVER FIRST COUNT | connect-rate THREADS SECONDS\n",
                 argv[0]);
    return 2;
}
