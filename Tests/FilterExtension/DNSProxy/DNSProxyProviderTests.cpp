/*
 * Drives the provider with fake flows, fake split routes and a clock moved by hand, while the
 * forwarded queries travel over real loopback sockets. A datagram delivered to a flow goes by the
 * routes' answer to a forwarder, then to a server the test answers from, and the reply comes back
 * as a datagram written to the flow. The fixture shares one harness, and its flows have to have
 * their reads ended at tear-down. Two tests build their own world instead: one for objects that
 * must be gone before scheduled work runs, one for a namespace where port 53 can be bound.
 */
#include "FilterExtension/DNSProxy/DNSProxyProvider.h"

#include <gtest/gtest.h>


#include "FilterExtension/DNSProxy/DNSTestSupport.h"
#include "FilterExtension/SplitRoutes/DNSProxyRunning.h"
#include "FilterExtension/DNSProxy/ProxyHarness.h"
#include "Support/NetworkNamespace.h"
#include "Support/SplitRoutesWorld.h"
#include "Support/Platform/FakeAppProxyFlows.h"
#include "Platform/Logging/LogCapture.h"
#include "Platform/Dispatch/ManualTimeScope.h"

namespace fenwarden {
namespace {

using dnstest::answer;
using dnstest::idOf;
using dnstest::query;
using platform::Bytes;
using platform::NWEndpoint;
using platform::NWInterface;
using Resolver = SplitRoutes::Resolver;

// Members are built in order and destroyed in reverse, so the clock and the log capture are there
// before the harness and outlast it. The two references point into the harness and need it
// declared before them.
class DNSProxyProviderTest : public ::testing::Test {
protected:
    platform::ManualTimeScope time;
    platform::LogCapture logs;
    dnstest::ProxyHarness harness{{NWInterface{"lo", 1, NWInterface::InterfaceType::loopback},
                                   NWInterface{"eth0", 2, NWInterface::InterfaceType::wiredEthernet},
                                   NWInterface{"tun0", 3, NWInterface::InterfaceType::other}}};
    dnstest::FakeSplitRoutes& routes = harness.routes;
    std::shared_ptr<DNSProxyProvider>& provider = harness.provider;
    dnstest::LoopbackServer server;
    // Weak, so that this list does not itself keep a flow alive; tear-down ends the reads of those
    // that still exist.
    std::vector<std::weak_ptr<platform::FakeUDPFlow>> opened;

    void SetUp() override {
        // GoogleTest calls TearDown after a skip too, so that has to work with no flow opened.
        if (!dnstest::socketsCanBeMarked()) GTEST_SKIP() << dnstest::markingRefused;
        time.settle();
    }
    // No forwarder answers into the harness once it is gone. The host ends
    // the reads of its flows when the proxy goes; a read left waiting would
    // keep its flow for ever.
    void TearDown() override {
        provider->stopProxy(platform::NEProviderStopReason::none, [] {});
        for (const auto& weak : opened) {
            if (auto flow = weak.lock()) flow->deliver(std::nullopt);
        }
        time.settle();
    }

    // Without a name the flow is not scoped to an interface. Each flow is recorded for tear-down,
    // so a test that makes one by hand has to end its reads itself.
    std::shared_ptr<platform::FakeUDPFlow> openUDP(std::optional<std::string> interface = std::nullopt) {
        auto flow = std::make_shared<platform::FakeUDPFlow>();
        if (interface) flow->interface = NWInterface{*interface, 1, NWInterface::InterfaceType::other};
        EXPECT_TRUE(provider->handleNewFlow(flow));
        opened.push_back(flow);
        return flow;
    }
    // The datagram names the fixture's server as its destination, so a query that the split routes
    // do not redirect arrives there.
    void ask(platform::FakeUDPFlow& flow, const Bytes& message) {
        flow.deliver(platform::NEAppProxyUDPFlow::Datagrams{{message, NWEndpoint::hostPort("127.0.0.1", server.port())}});
    }
    // Answers one query at the server.
    void serveOne(dnstest::LoopbackServer& at) {
        auto asked = at.receive();
        ASSERT_TRUE(asked.has_value());
        at.reply(*asked, answer(asked->data));
    }
    size_t learnedCount() { return harness.learnedSoFar().size(); }
};

TEST_F(DNSProxyProviderTest, StartAndStop) {
    // The outer optional tells whether the completion ran, the inner one carries its error.
    // Success is an outer value holding an empty inner one.
    std::optional<std::optional<int>> started;
    provider->startProxy([&](std::optional<int> error) { started = error; });
    ASSERT_TRUE(started.has_value()) << "completes before it returns";
    EXPECT_FALSE(started->has_value());
    EXPECT_TRUE(dnsProxyRunning.get());
    EXPECT_TRUE(logs.contains("dns proxy: started"));
    EXPECT_EQ(routes.changes, 1);
    // The flush is due exactly one second after the start: none at 0.99, one at 1.00.
    time.advance(0.99);
    EXPECT_EQ(routes.flushes, 0);
    time.advance(0.01);
    EXPECT_EQ(routes.flushes, 1);

    auto flow = openUDP();
    ask(*flow, query(1, "a.example"));
    serveOne(server);
    ASSERT_TRUE(flow->waitForWritten(1));
    // Shows there is a forwarder for the stop to remove; otherwise the zero below would prove
    // nothing.
    EXPECT_EQ(provider->forwarderCount(), 1u);

    bool stopped = false;
    provider->stopProxy(platform::NEProviderStopReason::configurationDisabled, [&] { stopped = true; });
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(dnsProxyRunning.get());
    EXPECT_TRUE(logs.contains("dns proxy: stopped (" +
                              std::to_string(int(platform::NEProviderStopReason::configurationDisabled)) + ")"));
    EXPECT_EQ(provider->forwarderCount(), 0u);
    // The stop itself leaves the count at 1, and the second change comes two seconds later: still
    // 1 at 1.99, 2 at 2.00.
    time.advance(1.99);
    EXPECT_EQ(routes.changes, 1);
    time.advance(0.01);
    EXPECT_EQ(routes.changes, 2);
}

// The cache flush after the start and the second look after the stop are
// scheduled; split routes that went meanwhile must not be reached. The
// neighbours outlive the routes, so a flush on routes already gone shows.
TEST(DNSProxyProviderLifetimeTest, ScheduledRouteWorkOutlivesNeitherTheProxyNorItsRoutes) {
    platform::ManualTimeScope time;
    time.settle();
    testing::FakeNeighbours neighbours;
    DNSProxyProvider::Services services;
    services.splitRoutes = std::make_shared<SplitRoutes>(neighbours);
    // Watches the routes without owning them, since the services, and with them the owning
    // pointer, are moved into the provider.
    const std::weak_ptr<SplitRoutes> routes = services.splitRoutes;
    auto provider = DNSProxyProvider::make(std::move(services), std::make_unique<RealInterfaces>(
                                               std::vector<platform::NWPathMonitor>{}),
                                           platform::Logger("test", "dns"));
    provider->startProxy([](std::optional<int>) {});
    provider->stopProxy(platform::NEProviderStopReason::none, [] {});
    time.settle();
    provider.reset();
    // This has to hold for the rest to mean anything: scheduled work that owned the routes would
    // keep them alive and could flush them without a fault showing.
    ASSERT_TRUE(routes.expired());
    time.advance(1.0);
    time.settle();
    EXPECT_EQ(neighbours.flushes, 0) << "flushed through split routes that were gone";
    // Two seconds since the stop, when the second look falls due. No expectation follows; running
    // it must simply not touch the routes that are gone.
    time.advance(1.0);
    time.settle();
}

TEST_F(DNSProxyProviderTest, UDPQueriesAreAnsweredLearnedAndTheFlowReadsOn) {
    auto flow = openUDP();
    ask(*flow, query(0x4242, "site.example"));
    serveOne(server);
    ASSERT_TRUE(flow->waitForWritten(1));
    const auto written = flow->written();
    EXPECT_EQ(written[0].first, answer(query(0x4242, "site.example")));
    // The program has to see the reply come from the server it addressed, not from the proxy.
    EXPECT_EQ(written[0].second, NWEndpoint::hostPort("127.0.0.1", server.port()));
    EXPECT_EQ(learnedCount(), 1u);

    flow->deliver(platform::NEAppProxyUDPFlow::Datagrams{});  // an empty read: the end
    EXPECT_TRUE(flow->closedForReading());
    EXPECT_TRUE(flow->closedForWriting());
    EXPECT_FALSE(flow->closeError().has_value());
}

TEST_F(DNSProxyProviderTest, ScopedFlowsAreLoggedOnceAndNeverAskSplitRoutes) {
    routes.answer = Resolver{Resolver::Kind::ask, {"192.0.2.1"}, "eth0", false};
    auto first = openUDP("lo");
    auto second = openUDP("lo");
    openUDP("tun0");
    const auto messages = logs.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "dns proxy: lookups bound to lo"), 1);
    // In the harness tun0 is of type other, and a flow scoped to it leaves no log line at all.
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& each) { return each.find("tun0") != std::string::npos; }),
              0);
    ask(*first, query(5, "listed.example"));
    serveOne(server);  // its own server, bound to its own interface
    ASSERT_TRUE(first->waitForWritten(1));
    ASSERT_FALSE(routes.asked.empty());
    EXPECT_FALSE(routes.asked.back().first.has_value());
}

TEST_F(DNSProxyProviderTest, NoIPv6AnswersAAAAEmptyAtOnce) {
    // The last field set to true is what has the type 28 query answered on the spot, though a
    // server is named.
    routes.answer = Resolver{Resolver::Kind::ask, {"127.0.0.9"}, "lo", true};
    auto flow = openUDP();
    ask(*flow, query(9, "listed.example", 28));
    ASSERT_TRUE(flow->waitForWritten(1));
    Bytes empty = query(9, "listed.example", 28);
    // QR 0x80 joined to the query's RD 0x01 gives 0x81; the next byte is RA with RCODE 0.
    empty[2] = 0x81;
    empty[3] = 0x80;
    EXPECT_EQ(flow->written()[0].first, empty);
    EXPECT_EQ(provider->forwarderCount(), 0u) << "nothing sent";
    EXPECT_EQ(learnedCount(), 0u) << "nothing learned";
    // Two questions: no empty answer, forwarded like any other query.
    ask(*flow, query(10, "listed.example", 28, 2));
    time.settle();
    EXPECT_EQ(provider->forwarderCount(), 1u);
}

TEST_F(DNSProxyProviderTest, AListedNameWaitsForTheRoutes) {
    routes.answer = Resolver{Resolver::Kind::wait, {}, "", false};
    // Once settled, the routes give a default resolver, which sends the query to the server the
    // datagram named.
    routes.settled = Resolver{};
    auto flow = openUDP();
    ask(*flow, query(3, "listed.example"));
    // One read came from opening the flow, the second was issued while the first query was still
    // held back.
    EXPECT_EQ(flow->readsIssued(), 2u) << "the next read does not wait for the routes";
    EXPECT_EQ(routes.waitedFor, DNSProxyProvider::settleWait);
    time.advance(1.234);
    routes.settle();
    serveOne(server);
    ASSERT_TRUE(flow->waitForWritten(1));
    EXPECT_TRUE(logs.contains("dns proxy: a listed name waited 1234 ms for the routes"));
    // The routes are asked once when the query arrives and again after they settle, because the
    // first answer was only to wait.
    ASSERT_EQ(routes.asked.size(), 2u);
    EXPECT_EQ(routes.asked[1], (std::pair<std::optional<std::string>, bool>{"listed.example", false}));
}

TEST_F(DNSProxyProviderTest, UnreadableDatagramsGoToTheirOwnServer) {
    auto flow = openUDP();
    Bytes odd = query(4, "x.example");
    // The name could still be read, but with QR set this is no query. The routes are therefore
    // asked without a name, and the datagram is passed on rather than dropped.
    odd[2] = 0x80;  // a response, not a query
    ask(*flow, odd);
    auto got = server.receive();
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(routes.asked.empty());
    EXPECT_FALSE(routes.asked.back().first.has_value());
}

TEST_F(DNSProxyProviderTest, UsualInterfaceIsTheTablesWhenItDiffersAndIsKeptTwoSeconds) {
    auto& tables = harness.tables;
    harness.connected = {{"192.0.2.1", "tun0"}, {"192.0.2.2", "eth0"}};
    tables = {{"192.0.2.1", "eth0"}, {"192.0.2.2", "eth0"}};
    EXPECT_EQ(provider->usualInterface("192.0.2.1")->name, "eth0");
    EXPECT_FALSE(provider->usualInterface("192.0.2.2").has_value()) << "the same either way: unbound";
    EXPECT_FALSE(provider->usualInterface("dns.example").has_value());
    // The number of route lookups tells a kept result from one worked out again to the same value.
    const int asked = harness.routeQuestions;
    // Both sources now say tun0, so a fresh look gives no interface. The old eth0 must still come
    // back until the lifetime is over.
    tables["192.0.2.1"] = "tun0";
    EXPECT_EQ(provider->usualInterface("192.0.2.1")->name, "eth0");
    EXPECT_EQ(harness.routeQuestions, asked) << "kept";
    time.advance(DNSProxyProvider::usualLifetime);
    EXPECT_FALSE(provider->usualInterface("192.0.2.1").has_value());
    EXPECT_GT(harness.routeQuestions, asked);
}

// Forwarders here ask addresses of the loopback where nothing answers.
TEST_F(DNSProxyProviderTest, ForwardersAreSharedByKeyAndSweptFromThirtyTwo) {
    const auto first = provider->forwarder("127.0.0.1", "x", std::nullopt);
    EXPECT_EQ(provider->forwarder("127.0.0.1", "x", std::nullopt), first);
    // The port text is part of the key, so this makes a second forwarder for the same address.
    EXPECT_NE(provider->forwarder("127.0.0.1", "53", std::nullopt), first);
    dnstest::Replies replies;
    auto withQuery = [&](const std::string& server) {
        auto made = provider->forwarder(server, "9", std::nullopt);
        made->send(query(1, "q.example"), "p", replies.collector());
        // An empty job run through the forwarder's queue returns after the work queued before it,
        // so the query is recorded before the test moves the clock.
        made->queue().sync([] {});
        return made;
    };
    // 32 in all: 10 with a query waiting long ago, 10 waiting now, the rest idle.
    for (int count = 0; count < 10; ++count) withQuery("127.0.1." + std::to_string(count + 1));
    // One second past the expiry, so the first ten queries no longer count as waiting, while the
    // ten sent next do.
    time.advance(DNSForwarder::expiry + 1);
    std::vector<std::shared_ptr<DNSForwarder>> busy;
    for (int count = 0; count < 10; ++count) busy.push_back(withQuery("127.0.2." + std::to_string(count + 1)));
    // Two from the start, ten expired and ten busy make 22, so this loop adds ten idle ones to
    // reach 32.
    for (int count = 1; provider->forwarderCount() < DNSProxyProvider::sweepFrom; ++count) {
        provider->forwarder("127.0.3." + std::to_string(count), "9", std::nullopt);
    }
    EXPECT_EQ(provider->forwarder("127.0.2.1", "9", std::nullopt), busy[0]) << "a hit";
    EXPECT_EQ(provider->forwarderCount(), DNSProxyProvider::sweepFrom) << "sweeps nothing";
    // A new key with 32 in the table starts the sweep. The ten busy forwarders stay and the new
    // one joins them, 11 in all.
    provider->forwarder("127.0.0.4", "53", std::nullopt);
    EXPECT_EQ(provider->forwarderCount(), busy.size() + 1);
    for (size_t count = 0; count < busy.size(); ++count) {
        EXPECT_EQ(provider->forwarder("127.0.2." + std::to_string(count + 1), "9", std::nullopt), busy[count]);
    }
}

TEST_F(DNSProxyProviderTest, AFullTableLetsTheLeastRecentlyActiveGo) {
    dnstest::Replies replies;
    std::vector<std::shared_ptr<DNSForwarder>> made;
    for (size_t count = 0; count < DNSProxyProvider::forwarderCap; ++count) {
        made.push_back(provider->forwarder("127.0.0.2", std::to_string(count + 1), std::nullopt));
        made.back()->send(query(1, "c.example"), "p", replies.collector());
        made.back()->queue().sync([] {});
        // One millisecond apart gives each forwarder its own time of last activity, so the one on
        // port 1 is clearly the oldest. The waiting queries keep the others from being swept as
        // idle.
        time.advance(0.001);
    }
    ASSERT_EQ(provider->forwarderCount(), DNSProxyProvider::forwarderCap);
    provider->forwarder("127.0.0.2", "9999", std::nullopt);
    EXPECT_EQ(provider->forwarderCount(), DNSProxyProvider::forwarderCap);
    // Port 2 is looked up first because it is a hit. Asking for port 1 makes a new forwarder, and
    // in a full table that pushes out another. The list still owns the old one, so its address
    // cannot be reused and the comparison holds.
    EXPECT_EQ(provider->forwarder("127.0.0.2", "2", std::nullopt), made[1]);
    EXPECT_NE(provider->forwarder("127.0.0.2", "1", std::nullopt), made.front()) << "the oldest went";
}

TEST_F(DNSProxyProviderTest, OpenFailuresCloseTheFlowAndOtherFlowsAreDeclined) {
    auto flow = std::make_shared<platform::FakeUDPFlow>();
    flow->openError = EPERM;
    // The flow counts as taken although it could not be opened: the result is true and the error
    // reaches the program through the close.
    EXPECT_TRUE(provider->handleNewFlow(flow));
    EXPECT_TRUE(flow->closedForReading());
    EXPECT_EQ(flow->closeError(), EPERM);
    auto tcp = std::make_shared<platform::FakeTCPFlow>();
    tcp->remote = platform::otherEndpoint("url");
    EXPECT_FALSE(provider->handleNewFlow(tcp));
}

// Split routes send a listed name to the physical network's servers on port
// 53: in a namespace of its own, where the test may take that port.
TEST(DNSProxyProviderNamespaceTest, ListedNamesGoToThePhysicalServersAndTheSecondAfterOneAndAHalfSeconds) {
    if (!netnstest::inChild()) {
        return netnstest::runInChild(
            "DNSProxyProviderNamespaceTest."
            "ListedNamesGoToThePhysicalServersAndTheSecondAfterOneAndAHalfSeconds");
    }
    netnstest::enterNewNamespace();
    // The loopback of a new namespace starts out down, and nothing could be sent over it until it
    // is up.
    ASSERT_TRUE(netnstest::run("ip link set lo up"));
    platform::ManualTimeScope time;
    dnstest::ProxyHarness harness({NWInterface{"lo", 1, NWInterface::InterfaceType::loopback}});
    // Three servers are listed, but the test binds only the first two; the third address has no
    // listener.
    harness.routes.answer = Resolver{Resolver::Kind::ask, {"127.0.0.1", "127.0.0.2", "127.0.0.3"}, "lo", false};
    auto& provider = harness.provider;
    time.settle();
    dnstest::LoopbackServer first("127.0.0.1", 53), second("127.0.0.2", 53);
    ASSERT_TRUE(first.isBound() && second.isBound());

    auto flow = std::make_shared<platform::FakeUDPFlow>();
    ASSERT_TRUE(provider->handleNewFlow(flow));
    // Nothing listens at the address named here. The query reaches the servers only if the routes'
    // answer replaces both address and port.
    flow->deliver(platform::NEAppProxyUDPFlow::Datagrams{
        {query(0x0707, "listed.example"), NWEndpoint::hostPort("198.51.100.1", 5353)}});
    auto atFirst = first.receive();
    ASSERT_TRUE(atFirst.has_value());
    time.advance(1.49);
    // Looks without waiting: at 1.49 seconds the second server has nothing, and the step to 1.50
    // brings it the query.
    EXPECT_TRUE(second.idle());
    time.advance(0.01);
    auto atSecond = second.receive();
    ASSERT_TRUE(atSecond.has_value());
    second.reply(*atSecond, answer(atSecond->data));
    ASSERT_TRUE(flow->waitForWritten(1));
    first.reply(*atFirst, answer(atFirst->data));  // late: dropped by the flag
    // A later query on the first server is answered after the late reply was read.
    flow->deliver(platform::NEAppProxyUDPFlow::Datagrams{
        {query(0x0808, "listed.example"), NWEndpoint::hostPort("198.51.100.1", 5353)}});
    auto again = first.receive();
    ASSERT_TRUE(again.has_value());
    first.reply(*again, answer(again->data));
    ASSERT_TRUE(flow->waitForWritten(2));
    const auto written = flow->written();
    // Had the late reply been passed on, the flow would hold 0x0707 twice and three datagrams in
    // all.
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(idOf(written[0].first), 0x0707);
    EXPECT_EQ(idOf(written[1].first), 0x0808);
    EXPECT_EQ(written[0].second, NWEndpoint::hostPort("198.51.100.1", 5353)) << "as from the server asked";
    provider->stopProxy(platform::NEProviderStopReason::none, [] {});
    flow->deliver(std::nullopt);  // the host ends its flows' reads with the proxy
    time.settle();
}

}  // namespace
}  // namespace fenwarden
