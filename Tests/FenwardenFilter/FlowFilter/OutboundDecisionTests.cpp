/*
 * Follows flows past their opening, to the point where their first outbound bytes decide them. A
 * nameless direct flow is opened and peeked, then fed a TLS hello or an HTTP head, and the verdict
 * is checked together with the log lines, counters and events it leaves. Other tests cover a flow
 * held until the user answers, the recording of tunnel flows as carriers, and the clean-up when a
 * flow's outbound data ends.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "FlowData.h"

namespace fenwarden::testing {
namespace {

using platform::NEFilterDataVerdict;

class OutboundDecisionTest : public FlowDataTest {
protected:
    void SetUp() override {
        FlowDataTest::SetUp();
        arrangeWorld();
        vpnClient(500);  // not judged yet
        start();
    }

    // A nameless flow directly to 192.0.2.30:443: peeked for its name.
    std::shared_ptr<platform::NEFilterSocketFlow> peekedFlow(int32_t pid = 100) {
        FlowFacts facts;
        facts.remote = "192.0.2.30";
        facts.local = "192.168.1.5";
        facts.pid = pid;
        const auto flow = open(facts);
        // The check has to be a non-fatal one, since GoogleTest's ASSERT macros work only in
        // functions that return void.
        EXPECT_EQ(verdictOf(flow), peek(4096));
        return flow;
    }
};

TEST_F(OutboundDecisionTest, APeekedFlowIsDecidedUnderTheNameItsFirstBytesGive) {
    struct Row {
        const char* label;
        Policy::Mode mode;
        platform::Bytes bytes;
        NEFilterDataVerdict verdict;
        const char* line;  // the decision's log line, if any
        size_t blockLogged;
    };
    const std::vector<Row> rows{
        {"a listed name", Policy::Mode::enforce, clientHello("blocked.example"), NEFilterDataVerdict::drop(),
         "blocked ", 1},
        {"a listed HTTP host", Policy::Mode::enforce, text("GET / HTTP/1.1\r\nHost: blocked.example\r\n\r\n"),
         NEFilterDataVerdict::drop(), "blocked ", 1},
        {"a name off the list", Policy::Mode::enforce, clientHello("other.example"), NEFilterDataVerdict::allow(),
         nullptr, 0},
        {"a hidden name, nothing known of the address", Policy::Mode::enforce,
         clientHello("other.example", 0xAB, true), NEFilterDataVerdict::drop(), "blocked ", 1},
        {"a listed name while observing", Policy::Mode::observe, clientHello("blocked.example"),
         NEFilterDataVerdict::allow(), "would block ", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        advance(DecisionLog::repeatWindow);  // a line of its own, not a repeat of the last row's
        state().setMode(row.mode, 0);
        // The rows run in one world, so events, lines and the counter are compared with their
        // values from just before the row.
        const size_t logged = blockLogged().size();
        const size_t lines = row.line ? linesStartingWith(row.line) : 0;
        const int64_t unlisted = count("unlisted");
        EXPECT_EQ(send(peekedFlow(), row.bytes), row.verdict);
        EXPECT_EQ(blockLogged().size(), logged + row.blockLogged);
        if (row.line) {
            EXPECT_EQ(linesStartingWith(row.line), lines + 1);
        }
        // A row without a log line is a flow let through as unlisted, so the counter rises by 1.
        // Rows that block or would block leave it alone, even when observing lets the flow pass.
        EXPECT_EQ(count("unlisted"), unlisted + (row.line ? 0 : 1));
    }
    EXPECT_TRUE(host->faults().empty());
}

TEST_F(OutboundDecisionTest, AnAllowedFlowTheAddOnFollowsAsksForReports) {
    worldAddOn->following = true;
    const auto verdict = send(peekedFlow(), clientHello("other.example"));
    // The verdict is taken apart because it is more than a bare allow: it also asks the platform
    // for reports on the flow, at high frequency.
    EXPECT_EQ(verdict.kind(), NEFilterDataVerdict::Kind::allow);
    EXPECT_TRUE(verdict.shouldReport);
    EXPECT_EQ(verdict.statisticsReportFrequency, platform::NEFilterReportFrequency::high);
    ASSERT_FALSE(worldAddOn->followedRecords().empty());
    EXPECT_EQ(worldAddOn->followedRecords().back().host, "other.example");
}

// The unjudged VPN client's flow to a listed name waits for the user's answer.
TEST_F(OutboundDecisionTest, AHeldFlowIsResumedWithADataVerdictAndASecondDenialIsLogged) {
    const auto flow = peekedFlow(500);
    EXPECT_EQ(send(flow, clientHello("blocked.example")), NEFilterDataVerdict::pause());
    EXPECT_TRUE(logs.contains("held until answered: org.example.vpn"));
    EXPECT_TRUE(blockLogged().empty());

    state().decide("org.example.vpn", SecureConnectionApp::State::ignored);
    // The user's answer does not resume the flow at once: nothing has happened after 0.01 s, and
    // the resume is there after 0.02 s.
    advance(0.01);
    EXPECT_TRUE(host->status(flow).resumes.empty());
    advance(0.01);
    const auto resumes = host->status(flow).resumes;
    ASSERT_EQ(resumes.size(), 1u);
    // A flow paused on its data has to be resumed with a data verdict, not a new-flow verdict. The
    // check also guards std::get below, which throws on the wrong alternative.
    ASSERT_TRUE(std::holds_alternative<NEFilterDataVerdict>(resumes.front()));
    EXPECT_EQ(std::get<NEFilterDataVerdict>(resumes.front()), NEFilterDataVerdict::drop());
    EXPECT_EQ(blockLogged().size(), 1u);
    EXPECT_EQ(linesStartingWith("blocked "), 1u);
    EXPECT_TRUE(host->faults().empty());
}

// Flows into the tunnel are recorded as carriers with their hello's random;
// lookups, local targets and DNS ports never are.
TEST_F(OutboundDecisionTest, OnlyRemoteFlowsIntoTheTunnelAreRecordedAsCarriers) {
    // Routes the local address into the tunnel as well, so that its row goes unrecorded because
    // the target is local and not because of its route.
    routes["192.168.1.9"] = "tun0";
    struct Row {
        const char* remote;
        const char* port;
        bool recorded;
    };
    for (const Row& row : {Row{"192.0.2.20", "443", true}, Row{"192.0.2.20", "853", false},
                           Row{"192.0.2.20", "53", false}, Row{"192.168.1.9", "443", false}}) {
        SCOPED_TRACE(std::string(row.remote) + " " + row.port);
        FlowFacts facts;
        facts.remote = row.remote;
        facts.port = row.port;
        // The flow goes straight to the data step without being opened, so the recording seen here
        // does not depend on anything noted at opening.
        provider->handleOutboundData(unopened(facts), 0, clientHello("www.example.com", 0x5A));
        const auto carrier = state().lastCarrier(row.remote, row.port, false);
        EXPECT_EQ(carrier.has_value(), row.recorded);
        if (!carrier) continue;
        EXPECT_EQ(carrier->host, "www.example.com");
        EXPECT_EQ(carrier->hello, helloRandom(0x5A));
    }
}

TEST_F(OutboundDecisionTest, TheCompleteStepForgetsTheFlowInEveryTable) {
    worldAddOn->readingNames = true;
    worldAddOn->wantedNames = {"192.0.2.20"};
    FlowFacts facts;
    facts.remote = "192.0.2.20";
    const auto named = open(facts);
    ASSERT_EQ(verdictOf(named), peek(4096));
    // Puts the flow in a second table besides the naming one that the 4096-byte peek shows, so
    // that a single call of the complete step has two entries to clear.
    state().noteOwnProbeFlow(named->identifier(), time.clock().now());

    EXPECT_EQ(provider->handleOutboundDataComplete(named), NEFilterDataVerdict::allow());
    EXPECT_FALSE(state().takeOwnProbeFlow(named->identifier()));
    // No longer a naming flow: decided as any other, and nobody is told.
    EXPECT_EQ(provider->handleOutboundData(named, 0, clientHello("www.example.com")), NEFilterDataVerdict::allow());
    EXPECT_TRUE(worldAddOn->told().empty());
    // A flow never seen.
    EXPECT_EQ(provider->handleOutboundDataComplete(unopened(facts)), NEFilterDataVerdict::allow());
    EXPECT_TRUE(host->faults().empty());
}

}  // namespace
}  // namespace fenwarden::testing
