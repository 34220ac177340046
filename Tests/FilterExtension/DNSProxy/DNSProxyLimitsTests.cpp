// What one local user can hold of the DNS proxy's TCP side, against the real
// interception in a network namespace: the caps on flows, the first
// message's time-out, the bytes kept per flow and the listener's back-off
// when descriptors run out. Time is the manual clock's.

#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "FilterExtension/DNSProxy/DNSOverTCP.h"
#include "FilterExtension/DNSProxy/InterceptionWorld.h"
#include "Platform/Control/IOLoop.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Dispatch/ManualTimeScope.h"

namespace fenwarden {
namespace {

using dnstest::answer;
using dnstest::endpoint;
using dnstest::framed;
using dnstest::InterceptionWorld;
using dnstest::programSocket;
using dnstest::query;
using dnstest::receiveExactly;
using platform::Bytes;
using Limits = platform::InterceptingDNSProxyHost::TCPLimits;
using UDPLimits = platform::InterceptingDNSProxyHost::UDPLimits;

// Serves as both user and group id of the stalled clients, so their connections all count against
// one user's share.
constexpr uid_t nobody = 65534;
constexpr int guardMilliseconds = 30000;  // against a proxy that never acts, not a timing

// Returns an empty owner whatever the connection; the limits below are checked without one.
platform::InterceptingDNSProxyHost::Owner noOwner(const platform::SocketEnds&) { return {}; }

// Listing the folder opens a descriptor itself, so the result is one higher than outside the call.
// That cancels out when two results are compared.
size_t openDescriptors() {
    return size_t(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

bool connectToServer(int fd) {
    const auto server = endpoint(InterceptionWorld::server, 53);
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0;
}

// The program's TCP lookup: answered through the proxy by the server's
// namespace, which `serve` answers on a thread of its own.
bool lookUpOverTCP(InterceptionWorld& world, uint16_t id) {
    // Serving needs its own thread because the program's side blocks below until the reply has
    // come through the proxy.
    std::thread serve([&] {
        if (!world.tcpServer->accept()) return;
        const Bytes got = world.tcpServer->read(2);
        if (got.size() < 2) return;
        // The length is sent high byte first: a query for tcp.example has 12 bytes of header, 13
        // of name and 4 of type and class, so 0 and 29 are read as 29.
        const Bytes message = world.tcpServer->read(size_t(got[0]) << 8 | got[1]);
        world.tcpServer->write(framed(answer(message)));
        world.tcpServer->closePeer();
    });
    const int stream = programSocket(SOCK_STREAM);
    const Bytes asked = framed(query(id, "tcp.example"));
    const bool sent = connectToServer(stream) && ::send(stream, asked.data(), asked.size(), MSG_NOSIGNAL) > 0;
    const Bytes expected = framed(answer(query(id, "tcp.example")));
    const bool answered = sent && receiveExactly(stream, expected.size()) == expected;
    ::close(stream);
    // The thread uses `world` by reference and a joinable std::thread may not be destroyed, so it
    // is joined whether or not the lookup worked.
    serve.join();
    return answered;
}

bool lookUpOverUDP(InterceptionWorld& world, uint16_t id) {
    std::thread serve([&] {
        // When no query arrives the thread ends without a reply, and the lookup is reported as
        // failed.
        if (auto asked = world.udpServer->receive()) world.udpServer->reply(*asked, answer(asked->data));
    });
    const int program = programSocket(SOCK_DGRAM);
    const auto reply = dnstest::askUDP(program, InterceptionWorld::server, query(id, "udp.example"));
    serve.join();
    ::close(program);
    return reply && *reply == answer(query(id, "udp.example"));
}

// Connections of one user (nobody), in a process of its own, that each send
// the first two bytes of a message and stall. It reports once all but
// `kept` connections were ended by the proxy, and again once all were.
class StalledClients {
public:
    StalledClients(size_t count, size_t kept) {
        int pipe[2];
        // Without a pipe both members stay at -1. poll skips a negative descriptor, so nextReport
        // waits out its guard and returns 0.
        if (::pipe2(pipe, O_CLOEXEC) != 0) return;
        // The child of a threaded process must not allocate: its table is made here.
        std::vector<pollfd> open;
        // With room for all `count` entries, the push_back calls in the child never have to grow
        // the table.
        open.reserve(count);
        // The forking thread is the only one that exists in the child. A heap lock that another
        // thread held at that moment would never be released there.
        child = fork();
        if (child == 0) {
            ::close(pipe[0]);
            // Never returns, so the child runs neither the rest of the test nor the parent's
            // destructors.
            run(count, kept, pipe[1], open);
        }
        ::close(pipe[1]);
        // The parent has given up its write end, so the death of the child shows as end of file
        // instead of a silent wait.
        reports = pipe[0];
    }
    ~StalledClients() {
        // The check matters: kill with -1 would signal every process it may reach. The child
        // sleeps in pause at the end, so it has to be killed, and waitpid then reaps it.
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        if (reports >= 0) ::close(reports);
    }

    // The next report's byte; 0 when the child failed or took too long.
    char nextReport() {
        pollfd ready{reports, POLLIN, 0};
        char report = 0;
        // If the child has died, poll reports the hang-up and read returns 0 bytes, which gives
        // the same 0 as a time-out.
        if (::poll(&ready, 1, guardMilliseconds) != 1 || ::read(reports, &report, 1) != 1) return 0;
        return report;
    }

private:
    [[noreturn]] static void run(size_t count, size_t kept, int report, std::vector<pollfd>& open) {
        // The limit is raised while the process still has its privileges: 2000 clients need 2064
        // descriptors, which may be above the hard limit.
        const rlimit room{count + 64, count + 64};
        // Order matters: groups and group id have to change before the user id, because after
        // setuid the process may no longer change them.
        if (setrlimit(RLIMIT_NOFILE, &room) != 0 || setgroups(0, nullptr) != 0 || setgid(nobody) != 0 ||
            setuid(nobody) != 0)
            _exit(3);
        for (size_t index = 0; index < count; ++index) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // A failed connect ends the child, so a connection the proxy turns away has to show up
            // later, as a hang-up on an open one.
            if (fd < 0 || !connectToServer(fd)) _exit(4);
            // The prefix announces 32 bytes that never follow, so the first message stays
            // incomplete.
            const uint8_t head[2] = {0, 32};
            ::send(fd, head, sizeof head, MSG_NOSIGNAL);
            // No query was completed, so no reply is due, and readiness here means that the proxy
            // ended the connection.
            open.push_back({fd, POLLIN | POLLRDHUP, 0});
        }
        const auto waitUntilOpen = [&open](size_t left) {
            while (open.size() > left) {
                // The guard applies to each wait, not to the whole loop: as long as connections
                // keep ending, the child goes on.
                if (::poll(open.data(), open.size(), guardMilliseconds) <= 0) _exit(5);
                // Entries are moved down within the table, which needs no allocation.
                std::erase_if(open, [](const pollfd& each) {
                    if (!each.revents) return false;
                    ::close(each.fd);
                    return true;
                });
            }
        };
        // With 2000 clients and a share of `kept`, this returns once at least 2000 minus `kept`
        // were ended.
        waitUntilOpen(kept);
        (void)!::write(report, "1", 1);
        waitUntilOpen(0);
        (void)!::write(report, "2", 1);
        // Stays alive until the destructor's kill, so its exit cannot be taken for a failed
        // report.
        pause();
        _exit(0);
    }

    pid_t child = -1;
    int reports = -1;
};

// A provider that takes every UDP flow and reads none until the test does.
class UnreadingProvider final : public platform::NEDNSProxyProvider {
public:
    void startProxy(Completion completion) override { completion(std::nullopt); }
    void stopProxy(platform::NEProviderStopReason, std::function<void()> completion) override { completion(); }
    bool handleNewFlow(std::shared_ptr<platform::NEAppProxyFlow> flow) override {
        auto udp = std::dynamic_pointer_cast<platform::NEAppProxyUDPFlow>(flow);
        // TCP flows are declined; the test that uses this provider sends UDP alone.
        if (!udp) return false;
        std::lock_guard guard(lock);
        flows.push_back(std::move(udp));
        handedOver.notify_all();
        return true;
    }
    // The ids of what the first flow holds, taken in one read.
    std::vector<uint16_t> readFirstFlow() {
        std::shared_ptr<platform::NEAppProxyUDPFlow> first;
        {
            std::unique_lock guard(lock);
            handedOver.wait_for(guard, std::chrono::milliseconds(guardMilliseconds), [this] { return !flows.empty(); });
            if (flows.empty()) return {};
            // A copy of the pointer lets the lock go before the read, so the provider can still
            // take flows while the read is under way.
            first = flows.front();
        }
        std::promise<std::vector<uint16_t>> ids;
        first->readDatagrams([&ids](std::optional<platform::NEAppProxyUDPFlow::Datagrams> datagrams, std::optional<int>) {
            std::vector<uint16_t> read;
            // A read that ends without datagrams gives an empty list, so the promise is fulfilled
            // in that case too.
            for (const auto& [bytes, server] : datagrams.value_or(platform::NEAppProxyUDPFlow::Datagrams{})) {
                read.push_back(dnstest::idOf(bytes));
            }
            ids.set_value(std::move(read));
        });
        auto future = ids.get_future();
        if (future.wait_for(std::chrono::milliseconds(guardMilliseconds)) != std::future_status::ready) return {};
        return future.get();
    }

private:
    std::mutex lock;
    std::condition_variable handedOver;
    std::vector<std::shared_ptr<platform::NEAppProxyUDPFlow>> flows;
};

TEST(DNSProxyLimitsTest, AProgramFloodingAProviderThatDoesNotReadLeavesOnlyItsNewestQueriesHeld) {
    // The parent hands the test to a child process and returns its result; the child continues in
    // a network namespace of its own.
    if (!netnstest::inChild()) {
        return netnstest::runInChild(
            "DNSProxyLimitsTest.AProgramFloodingAProviderThatDoesNotReadLeavesOnlyItsNewestQueriesHeld");
    }
    netnstest::enterNewNamespace();
    platform::ManualTimeScope time;
    InterceptionWorld world(noOwner);
    ASSERT_TRUE(world.isReady());
    const auto provider = std::make_shared<UnreadingProvider>();
    world.host->enable(provider, [](std::optional<int>) {});

    constexpr uint16_t sent = 1000;
    const int program = programSocket(SOCK_DGRAM);
    const auto server = endpoint(InterceptionWorld::server, 53);
    // The ids count from 1 in sending order, which later shows which queries were dropped. One
    // socket sends them all, so they belong to one flow.
    for (uint16_t id = 1; id <= sent; ++id) {
        const Bytes asked = query(id, "flood.example");
        ::sendto(program, asked.data(), asked.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
    }
    // A held query costs its bytes plus a fixed upkeep. The name is the same in each query, so all
    // weigh the same and dividing by the weight gives a number of queries.
    const size_t weight = query(1, "flood.example").size() + platform::UnreadQueries::datagramUpkeep;
    const auto taken = [&] {
        const auto unread = world.host->udpUnread();
        // Queries seen so far are those held plus those dropped, for example 300 held and 700
        // dropped make 1000.
        return unread.held / weight + unread.dropped;
    };
    // The guard needs the steady clock, since manual time moves only when the test advances it.
    const auto start = std::chrono::steady_clock::now();
    while (taken() < sent && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(guardMilliseconds))
        std::this_thread::yield();
    const auto unread = world.host->udpUnread();
    ASSERT_EQ(taken(), sent) << "the interception did not take every query";
    EXPECT_LE(unread.held, UDPLimits::unreadPerFlow);
    // Less than one query's weight is left below the cap, so no more was dropped than the cap
    // required.
    EXPECT_GT(unread.held, UDPLimits::unreadPerFlow - weight);

    const auto ids = provider->readFirstFlow();
    // If 700 were dropped, the read has to return 300 ids, running from 701 to 1000.
    ASSERT_EQ(ids.size(), sent - unread.dropped);
    EXPECT_EQ(ids.front(), unread.dropped + 1) << "the oldest went";
    EXPECT_EQ(ids.back(), sent);
    // One read hands over all that was held, and its weight is given back in full.
    EXPECT_EQ(world.host->udpUnread().held, 0u);
    ::close(program);
    world.host->disable(platform::NEProviderStopReason::none);
}

TEST(DNSProxyLimitsTest, ManyStalledClientsOfOneUserLeaveOtherLookupsAnsweredAndEndAfterTheFirstMessageTimeOut) {
    if (!netnstest::inChild()) {
        return netnstest::runInChild(
            "DNSProxyLimitsTest.ManyStalledClientsOfOneUserLeaveOtherLookupsAnsweredAndEndAfterTheFirstMessageTimeOut");
    }
    netnstest::enterNewNamespace();
    platform::ManualTimeScope time;
    InterceptionWorld world(noOwner);
    ASSERT_TRUE(world.isReady());
    ASSERT_TRUE(world.enable());
    // A lookup before the count puts descriptors that the first use opens and keeps into the
    // baseline.
    ASSERT_TRUE(lookUpOverTCP(world, 0x1000));
    const size_t before = openDescriptors();

    constexpr size_t attackers = 2000;
    StalledClients stalled(attackers, Limits::flowsPerUser);
    // The first report comes when no more than flowsPerUser of the 2000 connections are left open.
    ASSERT_EQ(stalled.nextReport(), '1') << "the proxy kept more than one user's share";
    const auto held = world.host->tcpCounts();
    EXPECT_EQ(held.flows, Limits::flowsPerUser);
    EXPECT_GE(held.refused, attackers - Limits::flowsPerUser);
    // A stalled client costs the proxy its own connection and none to the server, as its first
    // message is not whole. The 32 leave room for other descriptors.
    EXPECT_LE(openDescriptors(), before + Limits::flowsPerUser + 32);

    // Both lookups run while one user's share is full, so they show that this user's stalled flows
    // do not block others.
    EXPECT_TRUE(lookUpOverUDP(world, 0x2000));
    EXPECT_TRUE(lookUpOverTCP(world, 0x3000));

    // Stops a tenth of a second short of the time-out, when the stalled flows must still be there;
    // the second advance completes it.
    time.advance(Limits::firstMessage - 0.1);
    EXPECT_GE(world.host->tcpCounts().flows, Limits::flowsPerUser) << "ended before their time-out";
    time.advance(0.1);
    EXPECT_EQ(stalled.nextReport(), '2') << "stalled first messages were not ended";
    world.host->disable(platform::NEProviderStopReason::none);
}

TEST(DNSProxyLimitsTest, AProgramStreamingToAServerThatNeverReadsIsHeldToTheCapAndLetGo) {
    if (!netnstest::inChild()) {
        return netnstest::runInChild("DNSProxyLimitsTest.AProgramStreamingToAServerThatNeverReadsIsHeldToTheCapAndLetGo");
    }
    netnstest::enterNewNamespace();
    platform::ManualTimeScope time;
    InterceptionWorld world(noOwner);
    ASSERT_TRUE(world.isReady());
    ASSERT_TRUE(world.enable());

    const int stream = programSocket(SOCK_STREAM);
    ASSERT_TRUE(connectToServer(stream));
    const Bytes asked = framed(query(0x4000, "stream.example"));
    // A whole query comes first because the proxy connects to the server only then. The server
    // accepts and does not read, so what follows piles up on the way.
    ASSERT_EQ(::send(stream, asked.data(), asked.size(), MSG_NOSIGNAL), ssize_t(asked.size()));
    ASSERT_TRUE(world.tcpServer->accept());

    // Streams until the proxy stops taking bytes: a send that blocks for a
    // second means every buffer on the way is full.
    const timeval patience{1, 0};
    // With a send time-out, a blocked send returns -1 after a second and ends the loop below;
    // otherwise it would block for good.
    setsockopt(stream, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    // 256 MiB bounds the loop in case the proxy keeps taking bytes; reaching it fails the test.
    constexpr size_t most = size_t(256) << 20;
    const Bytes chunk(65536, 0x55);
    size_t sent = 0;
    while (sent < most) {
        const ssize_t count = ::send(stream, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (count <= 0) break;
        sent += size_t(count);
    }
    EXPECT_LT(sent, most) << "the proxy kept taking the program's bytes";
    // The peak is checked, not the present amount, so a brief excess would show too. The margin
    // allows 16384 bytes above the cap.
    EXPECT_LE(world.host->tcpCounts().mostBuffered, Limits::buffered + 16384);

    ::close(stream);
    // The program is gone but the server still does not read, so the proxy holds unsent bytes
    // until its wait for the server has run out.
    time.advance(DNSOverTCP::serverWait);
    // Reads what was already on the way until the stream ends, which shows that the proxy gave up
    // its side.
    EXPECT_TRUE(world.tcpServer->drainsToEnd()) << "the server's connection outlived the program's";
    world.host->disable(platform::NEProviderStopReason::none);
}

TEST(DNSProxyLimitsTest, OutOfDescriptorsTheListenerBacksOffAndTheDaemonLives) {
    if (!netnstest::inChild()) {
        return netnstest::runInChild("DNSProxyLimitsTest.OutOfDescriptorsTheListenerBacksOffAndTheDaemonLives");
    }
    netnstest::enterNewNamespace();
    platform::ManualTimeScope time;
    InterceptionWorld world(noOwner);
    ASSERT_TRUE(world.isReady());
    // No flow before the shortage: one that ends would free descriptors while it lasts.
    ASSERT_TRUE(world.enable());
    // Made while descriptors can still be had; connecting it later needs no new one.
    const int waiting = programSocket(SOCK_STREAM);
    // The server's thread starts before the shortage: only the proxy meets it.
    std::promise<void> serving;
    std::thread serve([&] {
        serving.set_value();
        if (!world.tcpServer->accept()) return;
        const Bytes got = world.tcpServer->read(2);
        if (got.size() == 2) world.tcpServer->write(framed(answer(world.tcpServer->read(size_t(got[0]) << 8 | got[1]))));
        world.tcpServer->closePeer();
    });
    serving.get_future().wait();

    // Every descriptor taken.
    rlimit usual{};
    getrlimit(RLIMIT_NOFILE, &usual);
    // Lowering just the soft limit lets the usual one be restored afterwards.
    const rlimit tight{openDescriptors() + 16, usual.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> taken;
    // Copies of standard input fill the remaining numbers until dup fails. EMFILE below confirms
    // that the process limit was the cause.
    for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
    ASSERT_EQ(errno, EMFILE);

    // An I/O loop, a socket and a timer made now fail softly or wait. A loop
    // lives as long as the process, as the shared one does.
    static auto* const loop = new platform::detail::IOLoop();
    // The loop cannot get its descriptors and reports that it is not running. A block posted now
    // must be kept until a later start succeeds, which the end of the test checks.
    EXPECT_FALSE(loop->isRunning());
    std::promise<void> looped;
    loop->post([&looped] { looped.set_value(); });
    EXPECT_LT(::socket(AF_INET, SOCK_STREAM, 0), 0);
    bool fired = false;
    // A timer must work without a descriptor of its own: half a second of manual time has to fire
    // it even now.
    platform::DispatchQueue::global().asyncAfter(0.5, [&fired] { fired = true; });
    time.advance(0.5);
    EXPECT_TRUE(fired);

    const size_t before = world.host->tcpCounts().listenerWakeUps;
    const Bytes asked = framed(query(0x6000, "waiting.example"));
    // The connection can be set up although the proxy has no descriptor left to accept it with.
    ASSERT_TRUE(connectToServer(waiting));
    ASSERT_EQ(::send(waiting, asked.data(), asked.size(), MSG_NOSIGNAL), ssize_t(asked.size()));
    const auto start = std::chrono::steady_clock::now();
    const auto since = [&start] { return std::chrono::steady_clock::now() - start; };
    // Waits for the listener's first wake-up, so the count taken next includes its failed attempt
    // to accept.
    while (world.host->tcpCounts().listenerWakeUps == before && since() < std::chrono::milliseconds(guardMilliseconds))
        std::this_thread::yield();
    const size_t wakeUps = world.host->tcpCounts().listenerWakeUps;
    ASSERT_GT(wakeUps, before);
    // A listener that kept watching would wake thousands of times here.
    const auto observed = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - observed < std::chrono::milliseconds(200)) std::this_thread::yield();
    // Manual time stands still, so the back-off cannot run out during these 200 ms; one more
    // wake-up is tolerated.
    EXPECT_LE(world.host->tcpCounts().listenerWakeUps, wakeUps + 1) << "the listener spins";

    // Descriptors are freed and the limit restored before time moves, so the retries find room.
    for (int fd : taken) ::close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &usual), 0);
    // The listener's back-off and the loop's next try to start.
    static_assert(Limits::acceptBackOff <= 1.0);
    // One second covers the listener's back-off, as asserted above, and the loop's next attempt to
    // start.
    time.advance(1.0);
    // The program has sent nothing new: its waiting connection is accepted late and its first
    // query answered.
    EXPECT_EQ(receiveExactly(waiting, framed(answer(query(0x6000, "waiting.example"))).size()),
              framed(answer(query(0x6000, "waiting.example"))));
    // The block posted during the shortage runs at last, so it was delayed and not lost.
    EXPECT_EQ(looped.get_future().wait_for(std::chrono::milliseconds(guardMilliseconds)), std::future_status::ready);
    serve.join();
    ::close(waiting);
    world.host->disable(platform::NEProviderStopReason::none);
}

}  // namespace
}  // namespace fenwarden
