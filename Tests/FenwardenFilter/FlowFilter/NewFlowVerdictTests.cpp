#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FlowWorld.h"

namespace fenwarden::testing {
namespace {

using platform::NEFilterNewFlowVerdict;
using Kind = NEFilterNewFlowVerdict::Kind;

class NewFlowVerdictTest : public FlowWorldTest {
protected:
    void SetUp() override {
        FlowWorldTest::SetUp();
        configure(Policy::Mode::enforce, Policy::ListMode::blocklist, "blocked.example");
        routes["192.0.2.20"] = "tun0";
        routes["192.0.2.30"] = "eth0";
        owners["192.168.1.5"] = "eth0";
        vpnClient(500);
        state().decide("org.example.vpn", SecureConnectionApp::State::allowed);
        enable();
        settleAll();
    }

    // A flow of the VPN client, UDP to 192.0.2.20:443 from an unbound socket.
    FlowFacts clientDatagram() const {
        FlowFacts facts;
        facts.protocol = IPPROTO_UDP;
        facts.remote = "192.0.2.20";
        facts.pid = 500;
        return facts;
    }

    // A program's datagram to the same server, into the tunnel.
    void programDatagram() {
        FlowFacts facts = clientDatagram();
        facts.pid = 100;
        open(facts);
    }

    static NEFilterNewFlowVerdict peek(size_t bytes) {
        return NEFilterNewFlowVerdict::filterDataVerdict(false, 0, true, bytes);
    }
};

TEST_F(NewFlowVerdictTest, AClientFlowRightAfterAProgramsFlowToTheSameServerCarriesIt) {
    programDatagram();
    advance(2);
    // Judged as the program going directly: a nameless QUIC flow is refused.
    EXPECT_EQ(verdictOf(open(clientDatagram())), NEFilterNewFlowVerdict::drop());
    EXPECT_EQ(count("transport"), 1);
    EXPECT_EQ(count("tunnel"), 0);

    // A web port's carrier counts for 3 s only.
    advance(2);
    EXPECT_EQ(verdictOf(open(clientDatagram())), NEFilterNewFlowVerdict::allow());
    EXPECT_EQ(count("transport"), 1);
    EXPECT_EQ(count("tunnel"), 1);
}

TEST_F(NewFlowVerdictTest, AClientFlowToItsOwnRememberedTransportIsNeverCarried) {
    state().learnServerRoute("org.example.vpn", "192.0.2.20", "443", true);
    programDatagram();
    advance(1);
    open(clientDatagram());
    EXPECT_EQ(count("transport"), 0);
    EXPECT_EQ(count("tunnel"), 1);
}

TEST_F(NewFlowVerdictTest, AWatchedClientFlowOnItsTransportLearnsItsEndpointOrIsPeeked) {
    defaultInterface = "tun0";
    FlowFacts facts;
    facts.remote = "192.0.2.30";
    facts.local = "192.168.1.5";
    facts.pid = 500;
    facts.port = "1194";
    EXPECT_EQ(verdictOf(open(facts)), NEFilterNewFlowVerdict::allow());
    EXPECT_TRUE(logs.contains("VPN client TCP endpoint, port 1194"));

    facts.port = "443";
    EXPECT_EQ(verdictOf(open(facts)), peek(4096));
    EXPECT_EQ(count("transport"), 2);

    // Without the tunnel as default route, the client's flows are not watched.
    defaultInterface = "eth0";
    EXPECT_EQ(verdictOf(open(facts)), NEFilterNewFlowVerdict::allow());
}

TEST_F(NewFlowVerdictTest, LookupsAreCountedWhenFreeAndReadOtherwise) {
    FlowFacts lookup;
    lookup.protocol = IPPROTO_UDP;
    lookup.remote = "192.0.2.20";
    lookup.port = "53";
    // Into the tunnel: free, but read for its answer.
    EXPECT_EQ(verdictOf(open(lookup)), NEFilterNewFlowVerdict::filterDataVerdict(true, 4096, true, 1024));
    // The filter's own lookups pass at once.
    lookup.pid = ownPID;
    EXPECT_EQ(verdictOf(open(lookup)), NEFilterNewFlowVerdict::allow());

    // Without a list mode every lookup is free and counted.
    configure(Policy::Mode::enforce, std::nullopt);
    lookup.pid = 100;
    EXPECT_EQ(verdictOf(open(lookup)), NEFilterNewFlowVerdict::allow());
    EXPECT_EQ(count("unconfigured"), 1);
    EXPECT_EQ(count("tunnel"), 0);
}

TEST_F(NewFlowVerdictTest, RefusedFlowsAreDecidedSilently) {
    FlowFacts quic;
    quic.protocol = IPPROTO_UDP;
    quic.remote = "192.0.2.30";
    quic.local = "192.168.1.5";
    EXPECT_EQ(verdictOf(open(quic)), NEFilterNewFlowVerdict::drop());
    state().setMode(Policy::Mode::observe, 0);
    EXPECT_EQ(verdictOf(open(quic)), NEFilterNewFlowVerdict::allow());
    EXPECT_EQ(linesStartingWith("blocked "), 0u);
    EXPECT_EQ(linesStartingWith("would block "), 0u);
    EXPECT_TRUE(state().report().recent.empty());
    EXPECT_TRUE(blockLogged().empty());
}

TEST_F(NewFlowVerdictTest, TheFiltersOwnFlowsAreDecidedByTheirOwnStepOnly) {
    FlowFacts own;
    own.pid = ownPID;
    own.remote = "192.0.2.30";
    own.port = "22";
    own.hostname = "blocked.example";
    EXPECT_EQ(verdictOf(open(own)), NEFilterNewFlowVerdict::allow());
    EXPECT_TRUE(state().report().recent.empty());

    own.pid = 100;
    EXPECT_EQ(verdictOf(open(own)), NEFilterNewFlowVerdict::drop());
    EXPECT_EQ(state().report().recent.size(), 1u);
    EXPECT_EQ(linesStartingWith("blocked "), 1u);
}

// A nameless flow that can still show its name is read first.
TEST_F(NewFlowVerdictTest, AWaitingFlowIsPeekedForItsName) {
    FlowFacts web;
    web.remote = "192.0.2.30";
    web.local = "192.168.1.5";
    EXPECT_EQ(verdictOf(open(web)), peek(4096));
    web.hostname = "blocked.example";
    EXPECT_EQ(verdictOf(open(web)), NEFilterNewFlowVerdict::drop());
    web.hostname = "other.example";
    EXPECT_EQ(verdictOf(open(web)), NEFilterNewFlowVerdict::allow());
    EXPECT_EQ(count("unlisted"), 1);
    EXPECT_TRUE(host->faults().empty());
}

}  // namespace
}  // namespace fenwarden::testing
