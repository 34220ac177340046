/*
 * Follows flows through the steps that come with a verdict: the decision log and its counters,
 * notes about flows whose site can't be seen, traffic reports, and the guard for UDP into the
 * tunnel. The fixture enables an enforcing block list and settles all pending work before a test
 * opens its first flow. Tests set the guard's answer or the process and socket tables, open a
 * flow, then read the verdict together with its side effects. Held flows take a second path: they
 * are paused first and get their final verdict when rules are applied. Logs and events pile up
 * within a test, so many checks compare against a count taken before.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FlowWorld.h"

namespace fenwarden::testing {
namespace {

using platform::NEFilterNewFlowVerdict;
using platform::NEFilterReportFrequency;

class VerdictStepsTest : public FlowWorldTest {
protected:
    // blocked.example is on the ordinary block list and closed.example is the site that stays
    // blocked regardless of it. The configuration is in place before enable(), and settleAll()
    // finishes the start-up work so that it can't mix with what a test counts.
    void SetUp() override {
        FlowWorldTest::SetUp();
        configure(Policy::Mode::enforce, Policy::ListMode::blocklist, "blocked.example", "closed.example");
        routes["192.0.2.20"] = "tun0";
        routes["192.0.2.30"] = "eth0";
        owners["192.168.1.5"] = "eth0";
        enable();
        settleAll();
    }

    // A datagram of the browser into the tunnel, from an unbound socket.
    static FlowFacts datagram(std::string port = "443", std::optional<std::string> hostname = std::nullopt) {
        FlowFacts facts;
        facts.protocol = IPPROTO_UDP;
        facts.remote = "192.0.2.20";
        facts.port = std::move(port);
        facts.hostname = std::move(hostname);
        return facts;
    }

    // To a site of the block list: allowed into the tunnel.
    static FlowFacts listedDatagram(std::string port = "443") { return datagram(std::move(port), "blocked.example"); }

    std::vector<std::string> closedUnseen() { return state().report().closedUnseen; }
};

TEST_F(VerdictStepsTest, AllowedFlowsThatMayHideAnAlwaysBlockedSiteAreNoted) {
    struct Row {
        const char* label;
        FlowFacts facts;
        std::vector<std::string> names;  // looked up for 192.0.2.20
        bool noted;
    };
    // Uses the same port as the noted row for another UDP port, so the private remote address is
    // the only reason this flow isn't noted.
    FlowFacts local = datagram("5000");
    local.remote = "10.1.2.3";
    FlowFacts named = datagram();
    named.hostname = "open.example";
    const std::vector<Row> rows{
        {"QUIC without a name", datagram(), {}, true},
        {"QUIC to an address with a looked-up name", datagram(), {"open.example"}, false},
        {"QUIC with a name", named, {}, false},
        {"another UDP port", datagram("5000"), {}, true},
        {"a local address", local, {}, false},
    };
    int32_t pid = 101;
    // Every row runs under its own pid and program name, from 101 on. The report gathers programs
    // over the whole test, so a shared name would make a later row look noted because of an
    // earlier one.
    for (auto row : rows) {
        SCOPED_TRACE(row.label);
        // Replaces the names left by the row before; an empty list means that nothing was looked
        // up for the address.
        learnedNames["192.0.2.20"] = row.names;
        const std::string key = "org.example.program" + std::to_string(pid);
        process(pid) = program(key);
        row.facts.pid = pid++;
        EXPECT_EQ(verdictOf(open(row.facts)).kind(), NEFilterNewFlowVerdict::Kind::allow);
        const auto noted = closedUnseen();
        EXPECT_EQ(std::find(noted.begin(), noted.end(), key) != noted.end(), row.noted);
    }
}

// The same flow is opened twice, once per mode. Enforcing gives a drop, a "blocked" line, an event
// and a count. Observing allows the flow and writes and counts "would block", but adds no event:
// the number of events stays at 1.
TEST_F(VerdictStepsTest, TheDecisionLogBlocksInEnforceAndOnlyObservesOtherwise) {
    FlowFacts blocked;
    blocked.remote = "192.0.2.30";
    blocked.local = "192.168.1.5";
    blocked.hostname = "blocked.example";
    blocked.port = "22";
    EXPECT_EQ(verdictOf(open(blocked)), NEFilterNewFlowVerdict::drop());
    EXPECT_EQ(linesStartingWith("blocked "), 1u);
    ASSERT_EQ(blockLogged().size(), 1u);
    const FilterEvent event = blockLogged().front();
    EXPECT_EQ(event.host, "blocked.example");
    EXPECT_EQ(event.ip, "192.0.2.30");
    EXPECT_EQ(event.port, "22");
    EXPECT_EQ(event.app, "org.example.browser");
    EXPECT_TRUE(event.blocked);
    EXPECT_EQ(event.excluded, false);
    EXPECT_EQ(event.listMode, "blocklist");
    EXPECT_EQ(count("blocked"), 1);

    state().setMode(Policy::Mode::observe, 0);
    EXPECT_EQ(verdictOf(open(blocked)), NEFilterNewFlowVerdict::allow());
    EXPECT_EQ(linesStartingWith("would block "), 1u);
    EXPECT_EQ(blockLogged().size(), 1u);
    EXPECT_EQ(count("wouldBlock"), 1);
}

// The flow goes to closed.example both times. In the second event the denied program takes the
// place of the site as the reason, so closed is unset although the host is still on that list. A
// mark that doesn't apply is nullopt, not false.
TEST_F(VerdictStepsTest, AnAlwaysBlockedSiteAndADeniedProgramAreMarkedInTheEvent) {
    FlowFacts closed;
    closed.remote = "192.0.2.30";
    closed.port = "22";
    closed.hostname = "closed.example";
    open(closed);
    reconfigure([](FilterConfig& config) { config.deniedApps = {"org.example.browser"}; });
    open(closed);
    const auto events = blockLogged();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].closed, true);
    EXPECT_EQ(events[0].denied, std::nullopt);
    EXPECT_EQ(events[1].denied, true);
    EXPECT_EQ(events[1].closed, std::nullopt);
}

// The block is remembered with the window's owner: it counts while that
// process runs, not only for the usual two minutes.
TEST_F(VerdictStepsTest, ABlockedSignInWindowIsRememberedWithItsOwner) {
    process(100) = program("gnome-shell-portal-helper");
    process(100).isApple = true;
    // The owner is the pid together with a second number. The same pair has to be in
    // processOwners, where the flow's process is looked up, and in runningOwners, which says that
    // it still runs.
    processOwners[100] = TunnelGuard::Owner{100, 77};
    runningOwners.insert(TunnelGuard::Owner{100, 77});
    FlowFacts signIn;
    signIn.remote = "192.0.2.30";
    signIn.port = "22";
    signIn.hostname = "blocked.example";
    open(signIn);
    // 600 is well past the usual two minutes, so the block can only still count because its owner
    // runs. Clearing runningOwners then ends it without any more time passing.
    advance(600);
    EXPECT_TRUE(state().report().signInBlocked);
    runningOwners.clear();
    EXPECT_FALSE(state().report().signInBlocked);
}

// The same flow is opened for four cases: the browser, the filter's own process, an unjudged VPN
// client, and that client after a decision. Only the process and its state change, so shouldReport
// depends on them alone.
TEST_F(VerdictStepsTest, TrafficIsFollowedOnlyForJudgedProgramsAndNeverTheFiltersOwn) {
    worldAddOn->following = true;
    FlowFacts flow;
    flow.remote = "192.0.2.30";
    flow.port = "22";
    auto verdict = verdictOf(open(flow));
    EXPECT_TRUE(verdict.shouldReport);
    EXPECT_EQ(verdict.statisticsReportFrequency, NEFilterReportFrequency::high);

    flow.pid = ownPID;
    EXPECT_FALSE(verdictOf(open(flow)).shouldReport);

    // A VPN client nobody judged yet is not followed, one the user ignored is.
    vpnClient(500);
    flow.pid = 500;
    // The browser's flow may already have left a record, so the check is that the number doesn't
    // grow, not that it is zero.
    const size_t before = worldAddOn->followedRecords().size();
    EXPECT_FALSE(verdictOf(open(flow)).shouldReport);
    EXPECT_EQ(worldAddOn->followedRecords().size(), before);
    state().decide("org.example.vpn", SecureConnectionApp::State::ignored);
    EXPECT_TRUE(verdictOf(open(flow)).shouldReport);
}

// The guard is asked only about a flow that is allowed because of the list and whose socket isn't
// bound to an address. The answer hold is set for the last two rows as well, so a pause there
// would show that the guard had been asked.
TEST_F(VerdictStepsTest, UDPIntoTheTunnelGoesToTheGuard) {
    struct Row {
        const char* label;
        FlowFacts facts;
        TunnelGuard::Admission answer;
        NEFilterNewFlowVerdict::Kind verdict;
        bool asked;
    };
    FlowFacts bound = listedDatagram();
    bound.local = "192.168.1.5";
    // Overrides the fixture's eth0, so the bound flow's local address belongs to the tunnel's own
    // interface.
    owners["192.168.1.5"] = "tun0";
    FlowFacts unlisted = datagram("5000");
    const std::vector<Row> rows{
        {"not guarded", listedDatagram(), TunnelGuard::Admission::pass, NEFilterNewFlowVerdict::Kind::allow, true},
        {"guarded", listedDatagram(), TunnelGuard::Admission::hold, NEFilterNewFlowVerdict::Kind::pause, true},
        {"allowed for another reason", unlisted, TunnelGuard::Admission::hold, NEFilterNewFlowVerdict::Kind::allow,
         false},
        {"bound to an interface", bound, TunnelGuard::Admission::hold, NEFilterNewFlowVerdict::Kind::allow, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        guardAnswer = row.answer;
        // Openings add up over the rows: the first two rows add one each, the others none.
        const size_t before = guardOpenings().size();
        const auto verdict = verdictOf(open(row.facts));
        EXPECT_EQ(verdict.kind(), row.verdict);
        // A flow the guard was asked about reports its traffic even when the answer is pass.
        EXPECT_EQ(verdict.shouldReport, row.asked);
        ASSERT_EQ(guardOpenings().size(), before + (row.asked ? 1 : 0));
        // Without this, back() would return the opening of an earlier row.
        if (!row.asked) continue;
        const auto opening = guardOpenings().back();
        EXPECT_EQ(opening.target, (TunnelGuard::Target{TunnelGuard::Target::Kind::address, "192.0.2.20"}));
        EXPECT_EQ(opening.pid, 100);
        EXPECT_TRUE(opening.listsClose);
    }
    // Two rows reach the guard, but only the held one writes this line.
    EXPECT_EQ(linesStartingWith("guarding "), 1u);
}

// A refusal comes after the flow was already entered in several places, so each entry has to be
// undone: the tunnel count returns to 0, the guard is told to remove this flow and no other, and
// the last traffic record bears its identifier.
TEST_F(VerdictStepsTest, AGuardedFlowWithoutRoomIsClosedAndItsOpeningUndone) {
    guardAnswer = TunnelGuard::Admission::refuse;
    const auto flow = open(listedDatagram("5000"));
    EXPECT_EQ(verdictOf(flow), NEFilterNewFlowVerdict::drop());
    EXPECT_TRUE(logs.contains("a guarded flow refused: no room for its rule"));
    ASSERT_EQ(blockLogged().size(), 1u);
    EXPECT_EQ(blockLogged().front().noRoom, true);
    EXPECT_EQ(count("tunnel"), 0);  // counted when allowed, taken back when closed
    EXPECT_EQ(removedFromGuard, std::vector<platform::UUID>{flow->identifier()});
    EXPECT_EQ(worldAddOn->traffic().back(), (ProviderAddOn::Traffic{flow->identifier(), 0, 0, true}));

    // In "observe" the flow is logged and goes on.
    state().setMode(Policy::Mode::observe, 0);
    EXPECT_EQ(verdictOf(open(listedDatagram("5000"))).kind(), NEFilterNewFlowVerdict::Kind::allow);
}

// Walks through the late refusal: the flow is opened and paused, the next application of the rules
// reports it as refused, and the flow is resumed with drop or allow according to the mode.
// Enforcing also writes an event with noRoom and removes the flow from the guard; observing writes
// only its line and leaves the guard's entry in place.
TEST_F(VerdictStepsTest, AHeldFlowRefusedAfterAnApplicationWritesItsOwnDecisionLine) {
    guardAnswer = TunnelGuard::Admission::hold;
    struct Row {
        const char* label;
        Policy::Mode mode;
        const char* line;
        platform::NEFilterResumeVerdict resumed;
        bool dropped;
    };
    const std::vector<Row> rows{
        {"blocking", Policy::Mode::enforce, "blocked ", NEFilterNewFlowVerdict::drop(), true},
        {"observing", Policy::Mode::observe, "would block ", NEFilterNewFlowVerdict::allow(), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        state().setMode(row.mode, 0);
        const auto flow = open(listedDatagram());
        ASSERT_EQ(verdictOf(flow).kind(), NEFilterNewFlowVerdict::Kind::pause);
        // Both numbers are taken after the pause and before the rules are applied, so that only
        // what the refusal itself writes is counted.
        const size_t lines = linesStartingWith(row.line);
        const size_t logged = blockLogged().size();
        {
            // heldOutcome is shared with the rule building, hence the lock. The inner scope
            // releases it before refreshRules() starts the application that uses the outcome.
            std::lock_guard guard(buildLock);
            heldOutcome.refused = {{flow, TunnelGuard::Target{TunnelGuard::Target::Kind::address, "192.0.2.20"},
                                    NEFilterNewFlowVerdict::allow(), time.clock().now()}};
        }
        provider->refreshRules(0);
        advance(1);
        // Comparing the whole list also shows that the flow was resumed exactly once.
        EXPECT_EQ(host->status(flow).resumes, std::vector<platform::NEFilterResumeVerdict>{row.resumed});
        EXPECT_EQ(linesStartingWith(row.line), lines + 1);
        EXPECT_EQ(blockLogged().size(), logged + (row.dropped ? 1 : 0));
        if (row.dropped) {
            EXPECT_EQ(blockLogged().back().noRoom, true);
        }
        const bool removed = std::find(removedFromGuard.begin(), removedFromGuard.end(), flow->identifier()) !=
                             removedFromGuard.end();
        EXPECT_EQ(removed, row.dropped);
    }
}

TEST_F(VerdictStepsTest, TheProgramsOwnSocketIntoTheTunnelIsNotGuarded) {
    guardAnswer = TunnelGuard::Admission::hold;
    tunnelAddresses = {"10.8.0.2"};
    // The socket table stands in for the flow's missing local address: process 100 has a socket to
    // the same remote address and port, and its local end is one of the tunnel's addresses. The
    // program chose the tunnel itself, so the guard isn't asked.
    sockets[100] = {FlowNeighbours::Socket{true, "10.8.0.2", "192.0.2.20", 443}};
    EXPECT_EQ(verdictOf(open(listedDatagram())), NEFilterNewFlowVerdict::allow());
    EXPECT_TRUE(guardOpenings().empty());

    // Same remote end, but the local address is outside tunnelAddresses, so the flow is held like
    // any other.
    sockets[100] = {FlowNeighbours::Socket{true, "192.168.1.5", "192.0.2.20", 443}};
    EXPECT_EQ(verdictOf(open(listedDatagram())).kind(), NEFilterNewFlowVerdict::Kind::pause);
}

}  // namespace
}  // namespace fenwarden::testing
