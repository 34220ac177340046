/*
 * Drives flows that a VPN client sends directly although they carry what a program, or the filter
 * itself, had sent before. A test records a carrier or sends the filter's own probe, then has the
 * client open a flow to the same address with a hello; it compares the verdict, the log lines, the
 * block events and what the add-on was told. The last test calls the naming rule directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FlowData.h"

namespace fenwarden::testing {
namespace {

using platform::NEFilterDataVerdict;

class CarriedFlowsTest : public FlowDataTest {
protected:
    void SetUp() override {
        FlowDataTest::SetUp();
        arrangeWorld();
        // Process 500 is the pid that carry() gives its flows, which makes them the VPN client's.
        vpnClient(500);
        state().decide("org.example.vpn", SecureConnectionApp::State::allowed);
        start();
    }

    // The browser's flow to 192.0.2.20:443 went into the tunnel.
    platform::UUID recordProgramCarrier(const std::string& host) {
        const auto flow = platform::UUID::random();
        state().recordCarrier("192.0.2.20", "443", false, program("org.example.browser"), host, std::nullopt, false,
                              flow, time.clock().now(), {}, std::nullopt, false);
        return flow;
    }

    // The VPN client relays it directly, its hello naming `name`.
    NEFilterDataVerdict carry(const std::string& name, uint8_t random = 0x11) {
        FlowFacts facts;
        facts.remote = "192.0.2.20";
        facts.local = "192.168.1.5";
        facts.pid = 500;
        const auto flow = open(facts);
        // The first verdict asks for up to 4096 bytes, so the decision falls when the hello
        // arrives in send().
        EXPECT_EQ(verdictOf(flow), peek(4096));
        return send(flow, clientHello(name, random));
    }
};

TEST_F(CarriedFlowsTest, AClientFlowCarryingTheFiltersOwnProbeIsClosedEvenWhileObserving) {
    // Observing lets a refused flow through in the policy test below; a carried own probe is
    // closed all the same.
    state().setMode(Policy::Mode::observe, 0);
    worldAddOn->watching = true;
    FlowFacts own;
    own.remote = "192.0.2.20";
    own.pid = ownPID;
    const auto probe = open(own);
    ASSERT_EQ(verdictOf(probe), peek(4096));
    const auto started = time.clock().now();
    EXPECT_EQ(send(probe, clientHello("probe.example", 0x77)), NEFilterDataVerdict::allow());

    advance(1);
    EXPECT_FALSE(state().ownProbeCarried(started));
    // Same name and same random byte as in the probe sent above, so the client's hello matches it.
    EXPECT_EQ(carry("probe.example", 0x77), NEFilterDataVerdict::drop());
    const auto carried = time.clock().now();
    EXPECT_TRUE(logs.contains("own check of a site's exit sent directly by the client: closed"));
    EXPECT_TRUE(state().ownProbeCarried(started));
    EXPECT_TRUE(state().ownProbeCarried(carried));
    // The answer is true for dates up to and including the moment of the carry, so a check begun 1
    // ms later does not count this one.
    EXPECT_FALSE(state().ownProbeCarried(carried.adding(0.001)));
    EXPECT_EQ(linesStartingWith("carried "), 0u);
}

TEST_F(CarriedFlowsTest, WithoutRouteChecksACarriedFlowIsAllowedAndTheAddOnHearsItWentDirectly) {
    reconfigure([](FilterConfig& config) { config.checkRoutes = false; });
    worldAddOn->watching = true;  // its hello is read for the watched sites
    recordProgramCarrier("blocked.example");
    EXPECT_EQ(carry("blocked.example"), NEFilterDataVerdict::allow());
    recordProgramCarrier("other.example");
    EXPECT_EQ(carry("other.example", 0x12), NEFilterDataVerdict::allow());
    // One report for each flow, in order: "-" for blocked.example, "unlisted" for other.example.
    EXPECT_EQ(worldAddOn->told(), (std::vector<std::string>{"wentDirectly -", "wentDirectly unlisted"}));
    EXPECT_TRUE(blockLogged().empty());
}

TEST_F(CarriedFlowsTest, ACarriedFlowThePolicyRefusesIsLoggedForTheCarriedProgram) {
    reconfigure([](FilterConfig& config) { config.deniedApps = {"org.example.browser"}; });
    recordProgramCarrier("other.example");
    EXPECT_EQ(carry("other.example"), NEFilterDataVerdict::drop());
    ASSERT_EQ(blockLogged().size(), 1u);
    const FilterEvent event = blockLogged().front();
    // Process 500 sent the flow, but the event names the browser, taken from the recorded carrier;
    // the denial of that app is what refuses it.
    EXPECT_EQ(event.app, "org.example.browser");
    EXPECT_EQ(event.host, "other.example");
    EXPECT_EQ(event.excluded, true);
    EXPECT_EQ(event.denied, true);
    EXPECT_EQ(event.listMode, "blocklist");
    EXPECT_EQ(linesStartingWith("carried blocked "), 1u);

    state().setMode(Policy::Mode::observe, 0);
    // Recorded anew for the second flow. Observing changes the verdict and the log line and adds
    // no block event, so the count stays at 1.
    recordProgramCarrier("other.example");
    EXPECT_EQ(carry("other.example", 0x13), NEFilterDataVerdict::allow());
    EXPECT_EQ(linesStartingWith("carried would block "), 1u);
    EXPECT_EQ(blockLogged().size(), 1u);
}

TEST_F(CarriedFlowsTest, AHiddenHelloIsNotedUnderTheCarriersNameOnlyWhenAsked) {
    FilterState::Carrier carrier;
    carrier.host = "site.example";
    const auto hidden = clientHello("outer.example", 0xAB, true);
    const auto visible = clientHello("outer.example");
    using Names = std::vector<std::string>;
    // Without a name in the flow nothing is noted, even though the carrier has a host.
    EXPECT_EQ(provider->carriedNames(std::nullopt, visible, &carrier, true), Names{});
    EXPECT_EQ(provider->carriedNames("outer.example", visible, &carrier, true), Names{"outer.example"});
    // With a carrier known, the outer name of a hidden hello is not taken at its word: the last
    // argument true puts the carrier's host in its place, false notes nothing unless both names
    // agree. Without a carrier the outer name is used.
    EXPECT_EQ(provider->carriedNames("outer.example", hidden, &carrier, true), Names{"site.example"});
    EXPECT_EQ(provider->carriedNames("outer.example", hidden, &carrier, false), Names{});
    EXPECT_EQ(provider->carriedNames("site.example", hidden, &carrier, false), Names{"site.example"});
    EXPECT_EQ(provider->carriedNames("outer.example", hidden, nullptr, false), Names{"outer.example"});
}

}  // namespace
}  // namespace fenwarden::testing
