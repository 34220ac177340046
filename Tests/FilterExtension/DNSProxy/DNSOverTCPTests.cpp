/*
 * Plays a program's TCP flow against the DNS proxy's provider and a real TCP server on loopback,
 * and checks the bytes in both directions. A test hands the provider a flow, delivers bytes as the
 * program would, accepts the connection at the server and compares what is written back to the
 * flow. Messages carry a two-byte length in front, and no connection is made until the first one
 * is whole. The harness keeps the names that were asked for a route and the replies that were
 * learned. The last test needs port 53 and so runs in a network namespace of its own.
 */
#include "FilterExtension/DNSProxy/DNSOverTCP.h"

#include <gtest/gtest.h>

#include "FilterExtension/DNSProxy/DNSTestSupport.h"
#include "FilterExtension/DNSProxy/ProxyHarness.h"
#include "Support/NetworkNamespace.h"
#include "Support/Platform/FakeAppProxyFlows.h"
#include "Platform/Dispatch/ManualTimeScope.h"

namespace fenwarden {
namespace {

using dnstest::answer;
using dnstest::framed;
using dnstest::joined;
using dnstest::query;
using dnstest::Resolver;
using platform::Bytes;
using platform::NWEndpoint;
using platform::NWInterface;

class DNSOverTCPTest : public ::testing::Test {
protected:
    platform::ManualTimeScope time;
    dnstest::ProxyHarness harness{{NWInterface{"lo", 1, NWInterface::InterfaceType::loopback}}};
    dnstest::LoopbackTCPServer server;

    // Flows made by open() are kept here so that TearDown can end each one.
    std::vector<std::shared_ptr<platform::FakeTCPFlow>> flows;

    void SetUp() override {
        if (!dnstest::socketsCanBeMarked()) GTEST_SKIP() << dnstest::markingRefused;
        time.settle();
    }
    // Every relay ends before the harness goes: the server hangs up and the
    // programs end their sides.
    void TearDown() override {
        server.closePeer();
        for (const auto& flow : flows) {
            // A delivered nullopt stands for the end of the program's side, as opposed to an empty
            // read.
            flow->deliver(std::nullopt);
            EXPECT_TRUE(flow->waitForClosed());
        }
        time.settle();
    }

    std::shared_ptr<platform::FakeTCPFlow> open() {
        auto flow = std::make_shared<platform::FakeTCPFlow>();
        flow->remote = NWEndpoint::hostPort("127.0.0.1", server.port());
        // The provider must claim the flow by returning true before any bytes are delivered to it.
        EXPECT_TRUE(harness.provider->handleNewFlow(flow));
        flows.push_back(flow);
        return flow;
    }
};

TEST_F(DNSOverTCPTest, AFirstQueryAcrossReadsGoesOutWholeInOneSend) {
    auto flow = open();
    const Bytes first = framed(query(1, "one.example"));
    const Bytes second = framed(query(2, "two.example"));
    // One byte is half of the length prefix, so not even the size of the message is known yet.
    flow->deliver(Bytes{first[0]});
    // Without settling, the check below could pass merely because the delivered byte had not been
    // handled.
    time.settle();
    EXPECT_TRUE(server.noneWaiting()) << "no connection before the query is whole";
    flow->deliver(joined({Bytes(first.begin() + 1, first.end()), second}));
    ASSERT_TRUE(server.accept());
    EXPECT_EQ(server.read(first.size() + second.size()), joined({first, second}));
    // The route is asked for once, by the first message's name; the second message follows on the
    // same connection without a lookup of its own.
    ASSERT_EQ(harness.routes.asked.size(), 1u);
    EXPECT_EQ(harness.routes.asked[0].first, "one.example");
}

TEST_F(DNSOverTCPTest, RepliesAreCutIntoMessagesLearnedAndWrittenPerReceive) {
    auto flow = open();
    const Bytes one = framed(answer(query(1, "one.example")));
    const Bytes two = framed(answer(query(2, "two.example")));
    flow->deliver(joined({framed(query(1, "one.example")), framed(query(2, "two.example"))}));
    ASSERT_TRUE(server.accept());
    // Both names are eleven characters long, so twice the size of one framed query covers the two.
    server.read(2 * framed(query(1, "one.example")).size());
    server.write(joined({one, two}));
    ASSERT_TRUE(flow->waitForWritten(1));
    EXPECT_EQ(flow->written()[0], joined({one, two})) << "two replies in one write";
    // Five bytes are the length prefix and three bytes of the message. Nothing may reach the
    // program until the rest is there.
    server.write(Bytes(one.begin(), one.begin() + 5));
    time.settle();
    server.write(Bytes(one.begin() + 5, one.end()));
    ASSERT_TRUE(flow->waitForWritten(2));
    EXPECT_EQ(flow->written()[1], one) << "a split reply after its second part";
    // The reply that came twice is learned twice, and each is passed on with its length prefix.
    EXPECT_EQ(harness.learnedSoFar(), (std::vector<Bytes>{one, two, one}));
}

TEST_F(DNSOverTCPTest, ALengthOfZeroHasNoNameAndGoesToTheFlowsServer) {
    auto flow = open();
    // A length of zero makes a complete message of two bytes, so the connection is made at once
    // although there is no question to read a name from.
    flow->deliver(Bytes{0, 0});
    ASSERT_TRUE(server.accept());
    EXPECT_EQ(server.read(2), (Bytes{0, 0}));
    ASSERT_EQ(harness.routes.asked.size(), 1u);
    EXPECT_FALSE(harness.routes.asked[0].first.has_value());
}

TEST_F(DNSOverTCPTest, AHalfCloseStillBringsTheRepliesThenTheServersCloseEndsTheFlow) {
    auto flow = open();
    const Bytes asked = framed(query(3, "half.example"));
    flow->deliver(asked);
    ASSERT_TRUE(server.accept());
    server.read(asked.size());
    flow->deliver(std::nullopt);  // the program ended its side
    // The program's end is passed on to the server as an end of stream, while the way back stays
    // open for the reply.
    EXPECT_TRUE(server.readsEnd());
    EXPECT_FALSE(flow->closedForReading());
    server.write(framed(answer(query(3, "half.example"))));
    ASSERT_TRUE(flow->waitForWritten(1));
    server.endWriting();
    ASSERT_TRUE(flow->waitForClosed());
    EXPECT_FALSE(flow->closeError().has_value());
}

TEST_F(DNSOverTCPTest, AFailedConnectionClosesTheFlowOnce) {
    auto flow = std::make_shared<platform::FakeTCPFlow>();
    {
        // The server takes a free port and gives it up at the end of the block, so a connection to
        // that port is refused.
        dnstest::LoopbackTCPServer gone;
        flow->remote = NWEndpoint::hostPort("127.0.0.1", gone.port());
    }
    ASSERT_TRUE(harness.provider->handleNewFlow(flow));
    flow->deliver(framed(query(4, "refused.example")));
    ASSERT_TRUE(flow->waitForClosed());
    // Settling gives a second close or a further read the chance to happen before the checks.
    time.settle();
    EXPECT_FALSE(flow->closeError().has_value());
    // The one read is the one that took the query; after the failure no further read is issued.
    EXPECT_EQ(flow->readsIssued(), 1u);
}

TEST_F(DNSOverTCPTest, AServerThatClosesWhileTheProgramSendsEndsTheFlow) {
    auto flow = open();
    const Bytes asked = framed(query(5, "race.example"));
    flow->deliver(asked);
    ASSERT_TRUE(server.accept());
    server.read(asked.size());
    server.closePeer();
    // The fifty queries race the server's close, so the relay may learn of it while reading or
    // while sending. Either way the flow has to end.
    for (int count = 0; count < 50; ++count) flow->deliver(asked);
    ASSERT_TRUE(flow->waitForClosed());
    time.settle();
}

TEST_F(DNSOverTCPTest, TheFlowEndingBeforeItsFirstQueryIsWholeSendsNothing) {
    auto flow = open();
    flow->deliver(Bytes{0});
    flow->deliver(std::nullopt);
    ASSERT_TRUE(flow->waitForClosed());
    time.settle();
    // An incomplete first message is dropped with the flow, without a connection being opened for
    // it.
    EXPECT_TRUE(server.noneWaiting());
}

// Listed names go to the physical network's server on port 53: in a
// namespace of its own, where the test may take that port.
TEST(DNSOverTCPNamespaceTest, ListedNamesGoToThePhysicalServerAndAAAARepliesAreEmptied) {
    // The parent process runs this same test again in a child and returns, so the name passed must
    // match the suite and test exactly. The child goes on below.
    if (!netnstest::inChild()) {
        return netnstest::runInChild("DNSOverTCPNamespaceTest.ListedNamesGoToThePhysicalServerAndAAAARepliesAreEmptied");
    }
    netnstest::enterNewNamespace();
    // Linux creates a network namespace with its loopback interface down, and nothing could
    // connect until it is up.
    ASSERT_TRUE(netnstest::run("ip link set lo up"));
    platform::ManualTimeScope time;
    dnstest::ProxyHarness harness({NWInterface{"lo", 1, NWInterface::InterfaceType::loopback}});
    harness.routes.answer = Resolver{Resolver::Kind::ask, {"127.0.0.2", "127.0.0.3"}, "lo", true};
    time.settle();
    dnstest::LoopbackTCPServer physical("127.0.0.2", 53);
    auto flow = std::make_shared<platform::FakeTCPFlow>();
    flow->remote = NWEndpoint::hostPort("198.51.100.1", 53);
    ASSERT_TRUE(harness.provider->handleNewFlow(flow));
    // Type 28 is AAAA and type 1 is A; both go over one connection to show that just the first
    // kind is changed.
    const Bytes askedAAAA = framed(query(6, "listed.example", 28));
    const Bytes askedA = framed(query(7, "listed.example", 1));
    flow->deliver(joined({askedAAAA, askedA}));
    ASSERT_TRUE(physical.accept());
    physical.read(askedAAAA.size() + askedA.size());
    const Bytes replyA = framed(answer(query(7, "listed.example", 1)));
    physical.write(joined({framed(answer(query(6, "listed.example", 28))), replyA}));
    ASSERT_TRUE(flow->waitForWritten(1));
    // The expected reply is the question alone: 0x81 and 0x80 mark a response without error, and
    // the answer count stays zero.
    Bytes empty = query(6, "listed.example", 28);
    empty[2] = 0x81;
    empty[3] = 0x80;
    EXPECT_EQ(flow->written()[0], joined({framed(empty), replyA}));
    // Learning sees the emptied message, so the addresses taken out of it are not learned either.
    EXPECT_EQ(harness.learnedSoFar(), (std::vector<Bytes>{framed(empty), replyA}));
    physical.closePeer();
    EXPECT_TRUE(flow->waitForClosed());
    time.settle();
}

}  // namespace
}  // namespace fenwarden
