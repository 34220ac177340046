/*
 * Feeds sealed QUIC Initial packets through the filter and checks when a flow gets its name and
 * what the site gate then does. The helper cuts one ClientHello into several datagrams, and the
 * fixture opens a UDP flow into the tunnel whose first verdict only asks for data. In these tests
 * a verdict that passes 0 bytes and peeks at 16384 means that the name is still being collected
 * and nothing has gone out. The watched site refuses on both routes, so a drop shows that its name
 * was found, in the hello or among the names learned for the address.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FlowData.h"
#include "Platform/Logging/Logger.h"

namespace fenwarden::testing {
namespace {

using platform::Bytes;
using platform::ByteSpan;
using platform::NEFilterDataVerdict;
using Verdict = SiteExit::Verdict;

// A ClientHello for `name` in the Initial packets of `parts` datagrams.
std::vector<Bytes> quicHello(const std::string& name, size_t parts, bool hides = false) {
    std::vector<Bytes> extensions{wiretest::serverNameExtension(name)};
    if (hides) extensions.push_back(wiretest::encryptedHelloExtension());
    const Bytes hello = wiretest::clientHelloMessage(extensions);
    std::vector<Bytes> datagrams;
    // Rounds up, so that no byte is left over: a hello of 301 bytes in 3 parts gives (301 + 2) / 3
    // = 101, cut as 101, 101 and 99.
    const size_t piece = (hello.size() + parts - 1) / parts;
    for (size_t index = 0; index < parts; ++index) {
        const size_t start = index * piece;
        // The last piece may be shorter. The start must not lie beyond the hello's end, or the
        // unsigned subtraction would wrap, so `parts` has to stay small against the hello's size.
        const auto part = ByteSpan(hello).subspan(start, std::min(piece, hello.size() - start));
        wiretest::InitialPacket packet;
        packet.packetNumber = uint32_t(index);
        // The frame carries its offset in the hello, which lets a reader join the pieces. The
        // padding is there because QUIC wants a client's Initial datagrams to be at least 1200
        // bytes long.
        packet.payload = wiretest::padded(wiretest::cryptoFrame(start, part), 1162);
        datagrams.push_back(wiretest::sealPacket(packet));
    }
    return datagrams;
}

class QUICNamingTest : public FlowDataTest {
protected:
    void SetUp() override {
        FlowDataTest::SetUp();
        arrangeWorld();
        owners["10.8.0.2"] = "tun0";
        worldAddOn->watching = true;
        // Both routes refuse, so the name alone decides and no route has to be learned first.
        worldAddOn->exits["site.example"] = SiteExit{"site.example", Verdict::notMet("DE"), Verdict::notMet("DE")};
        start();
    }

    // A QUIC flow into the tunnel, collected for its name.
    std::shared_ptr<platform::NEFilterSocketFlow> openQUIC() {
        FlowFacts facts;
        facts.protocol = IPPROTO_UDP;
        facts.remote = "192.0.2.20";
        facts.local = "10.8.0.2";
        const auto flow = open(facts);
        EXPECT_EQ(verdictOf(flow), peek(16384));
        return flow;
    }
};

TEST_F(QUICNamingTest, AHelloOverThreeDatagramsIsNamedAtTheThird) {
    const auto datagrams = quicHello("site.example", 3);
    const auto flow = openQUIC();
    EXPECT_EQ(send(flow, datagrams[0]), pass(0, 16384));
    EXPECT_EQ(send(flow, datagrams[1]), pass(0, 16384));
    // A closed site: dropped without an event, so that the program falls back to TCP.
    EXPECT_EQ(send(flow, datagrams[2]), NEFilterDataVerdict::drop());
    EXPECT_TRUE(host->status(flow).outboundPassed.empty());
    EXPECT_TRUE(blockLogged().empty());
    EXPECT_TRUE(state().report().recent.empty());
    EXPECT_EQ(linesStartingWith("site "), 0u);

    state().setMode(Policy::Mode::observe, 0);
    const auto observed = openQUIC();
    // The verdicts in between are not compared here; only the last one, given once the hello is
    // complete, has to let the flow go.
    for (const auto& datagram : datagrams) host->sendOutbound(observed, datagram);
    EXPECT_EQ(outbound(observed).back().verdict.kind(), NEFilterDataVerdict::Kind::allow);
}

TEST_F(QUICNamingTest, AfterEightDeliveriesTheFlowIsGatedByTheNamesOfItsAddress) {
    // Switched on for the log line counted at the end, and off again below, because the setting is
    // static and would outlast this test.
    platform::Logger::setDebugEnabled(true);
    learnedNames["192.0.2.20"] = {"site.example"};
    const auto first = quicHello("site.example", 3).front();
    const auto flow = openQUIC();
    // The first third of the hello, again and again.
    for (int delivery = 0; delivery < 7; ++delivery) EXPECT_EQ(send(flow, first), pass(0, 16384)) << delivery;
    EXPECT_EQ(send(flow, first), NEFilterDataVerdict::drop());
    platform::Logger::setDebugEnabled(false);
    EXPECT_EQ(linesStartingWith("site: QUIC unnamed "), 1u);
}

TEST_F(QUICNamingTest, AHiddenHelloIsGatedByTheNamesOfItsAddressToo) {
    learnedNames["192.0.2.20"] = {"site.example"};
    const auto flow = openQUIC();
    // The hello shows outer.example, which has no condition here, yet the flow is dropped: beside
    // an encrypted hello the visible name does not count, and the address's learned name does.
    EXPECT_EQ(send(flow, quicHello("outer.example", 1, true).front()), NEFilterDataVerdict::drop());
    // A visible name of a free site goes on, kept for later steps.
    const auto hello = quicHello("outer.example", 1).front();
    EXPECT_EQ(send(openQUIC(), hello), pass(hello.size() + 4096, 1));
}

// The data step called as a host that repeats bytes or loses them.
TEST_F(QUICNamingTest, RepeatedOrSkippedOffsetsNeitherDuplicateNorOverreadTheCollection) {
    const auto datagrams = quicHello("site.example", 2);
    const auto repeated = openQUIC();
    EXPECT_EQ(provider->handleOutboundData(repeated, 0, datagrams[0]), pass(0, 16384));
    EXPECT_EQ(provider->handleOutboundData(repeated, 0, datagrams[0]), pass(0, 16384));
    // Offset 0 again, now with both datagrams: the part already collected must not be added twice,
    // and the new half completes the hello.
    EXPECT_EQ(provider->handleOutboundData(repeated, 0, wiretest::concat({datagrams[0], datagrams[1]})),
              NEFilterDataVerdict::drop());

    const auto skipped = openQUIC();
    EXPECT_EQ(provider->handleOutboundData(skipped, 0, datagrams[0]), pass(0, 16384));
    // The second half arrives at offset 1048576, far past the end of the first datagram, and the
    // flow is still decided.
    EXPECT_EQ(provider->handleOutboundData(skipped, 1 << 20, datagrams[1]), NEFilterDataVerdict::drop());
    // Empty data at an offset above 0 on a fresh flow: there is nothing to read, so the collection
    // just goes on.
    EXPECT_EQ(provider->handleOutboundData(openQUIC(), 7, Bytes{}), pass(0, 16384));
}

}  // namespace
}  // namespace fenwarden::testing
