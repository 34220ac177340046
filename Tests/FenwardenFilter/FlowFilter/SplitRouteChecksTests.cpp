/*
 * Opens flows through a simulated filter and checks what the split-route checks do with them: let
 * a flow pass, drop it, or let it start while its first bytes are read. The outcome depends on the
 * interface the remote address is routed through, on the hostname the flow carries and on what the
 * add-on answers. The fixture lays down routes, address owners and processes; each test prepares
 * the add-on and calls start() before it opens a flow. Verdicts, the add-on's record of calls and
 * the log are then compared, so a check that acts without asking, or asks without need, also
 * fails.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "FlowWorld.h"

namespace fenwarden::testing {
namespace {

using platform::NEFilterNewFlowVerdict;

class SplitRouteChecksTest : public FlowWorldTest {
protected:
    void SetUp() override {
        FlowWorldTest::SetUp();
        routes["192.0.2.20"] = "tun0";
        routes["192.0.2.30"] = "eth0";
        owners["10.8.0.2"] = "tun0";
        process(300) = program("systemd-resolved");
        process(300).isApple = true;
        process(400) = AppIdentity{};
    }

    // Kept out of SetUp so that a test can change or remove the add-on before the filter is
    // enabled.
    void start() {
        configure(Policy::Mode::enforce, Policy::ListMode::blocklist, "blocked.example");
        enable();
        settleAll();
    }

    // 192.0.2.20 is routed into the tunnel, 192.0.2.30 through a real network.
    static FlowFacts flow(std::string remote, std::optional<std::string> hostname,
                          std::optional<std::string> local = {}, int protocol = IPPROTO_TCP, int32_t pid = 100) {
        FlowFacts facts;
        facts.remote = std::move(remote);
        facts.hostname = std::move(hostname);
        facts.local = std::move(local);
        facts.protocol = protocol;
        facts.pid = pid;
        return facts;
    }
};

TEST_F(SplitRouteChecksTest, FlowsAreClosedPeekedOrNamedForTheSplitRoutes) {
    // Inbound data is not asked for; up to 4096 outbound bytes are, enough to read a name from
    // what the program sends first.
    const auto peek = NEFilterNewFlowVerdict::filterDataVerdict(false, 0, true, 4096);
    const auto allow = NEFilterNewFlowVerdict::allow();
    const auto drop = NEFilterNewFlowVerdict::drop();
    struct Row {
        const char* label;
        FlowFacts facts;
        std::function<void(WorldAddOn&)> addOn;
        Policy::Mode mode;
        NEFilterNewFlowVerdict verdict;
        std::vector<std::string> told;  // what the add-on was asked or told
        size_t closedLines = 0;
    };
    const auto refusing = [](WorldAddOn& addOn) {
        addOn.readingAnswers = true;
        addOn.refusedIntoTunnel = {"192.0.2.20", "192.0.2.30"};
    };
    // The add-on is asked about refusal first and says no; only then does the made route count.
    // TCP is peeked, while the same flow over UDP is simply allowed.
    const auto routeMade = [](WorldAddOn& addOn) {
        addOn.readingAnswers = true;
        addOn.madeRoutes = {"192.0.2.20"};
    };
    // Reading names is separate from reading answers: with only this switch on, the add-on is not
    // told the hostnames of flows, so the told lists of these rows stay empty.
    const auto naming = [](WorldAddOn& addOn) {
        addOn.readingNames = true;
        addOn.wantedNames = {"192.0.2.20"};
    };
    const auto enforce = Policy::Mode::enforce;
    // An add-on that reads answers is also told the server names flows carry.
    const std::string named20 = "named site.example 192.0.2.20";
    const std::vector<Row> rows{
        {"into the tunnel, refused there", flow("192.0.2.20", "site.example", {}), refusing, enforce, drop,
         {named20, "refusesIntoTunnel site.example 192.0.2.20"}, 1},
        {"filter off", flow("192.0.2.20", "site.example", {}), refusing, Policy::Mode::off, allow, {named20}},
        {"routed through a real network", flow("192.0.2.30", "site.example", {}), refusing, enforce, allow,
         {"named site.example 192.0.2.30"}},
        {"no add-on reading answers", flow("192.0.2.20", "site.example", {}), [](WorldAddOn&) {}, enforce, allow,
         {}},
        {"a route just made", flow("192.0.2.20", "site.example", {}), routeMade, enforce, peek,
         {named20, "refusesIntoTunnel site.example 192.0.2.20"}},
        {"a route just made, UDP", flow("192.0.2.20", "site.example", {}, IPPROTO_UDP), routeMade, enforce, allow,
         {named20, "refusesIntoTunnel site.example 192.0.2.20"}},
        {"opened by address into the tunnel", flow("192.0.2.20", {}, "10.8.0.2"), naming, enforce, peek, {}},
        {"opened by name", flow("192.0.2.20", "site.example", "10.8.0.2"), naming, enforce, allow, {}},
        {"the system's resolver", flow("192.0.2.20", {}, "10.8.0.2", IPPROTO_TCP, 300), naming, enforce, allow, {}},
        {"an address nobody wants named", flow("192.0.2.20", {}, "10.8.0.2"), [](WorldAddOn&) {}, enforce, allow,
         {}},
    };
    start();
    // The world is shared by the rows, so the add-on, the mode and the log are set anew before
    // each flow. Otherwise told() and the count of closing lines would include earlier rows.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        worldAddOn->reset();
        row.addOn(*worldAddOn);
        state().setMode(row.mode, 0);
        logs.clear();
        EXPECT_EQ(verdictOf(open(row.facts)), row.verdict);
        EXPECT_EQ(worldAddOn->told(), row.told);
        EXPECT_EQ(linesStartingWith("into the tunnel, a site sent past it"), row.closedLines);
    }
    EXPECT_TRUE(host->faults().empty());
}

TEST_F(SplitRouteChecksTest, AClosedFlowIsLoggedWithItsProgramOrAMark) {
    worldAddOn->readingAnswers = true;
    worldAddOn->refusedIntoTunnel = {"192.0.2.20"};
    start();
    open(flow("192.0.2.20", "site.example"));
    // Same site and address as the flow before, but from the process without an identity, so only
    // the mark in brackets differs.
    open(flow("192.0.2.20", "site.example", {}, IPPROTO_TCP, 400));
    EXPECT_TRUE(logs.contains("into the tunnel, a site sent past it: closed for its next attempt (org.example.browser)"));
    EXPECT_TRUE(logs.contains("into the tunnel, a site sent past it: closed for its next attempt (?)"));
}

TEST_F(SplitRouteChecksTest, WithoutAnAddOnNoCheckActs) {
    // Both handles are emptied before start(), so the filter is enabled with no add-on at all. The
    // two flows cover the naming check (no hostname, local address in the tunnel) and the refusal
    // check (a hostname).
    addOn.reset();
    providerAddOn.reset();
    start();
    EXPECT_EQ(verdictOf(open(flow("192.0.2.20", std::nullopt, "10.8.0.2"))), NEFilterNewFlowVerdict::allow());
    EXPECT_EQ(verdictOf(open(flow("192.0.2.20", "site.example"))), NEFilterNewFlowVerdict::allow());
}

}  // namespace
}  // namespace fenwarden::testing
