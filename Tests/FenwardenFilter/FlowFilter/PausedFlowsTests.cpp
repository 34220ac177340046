/*
 * Checks what becomes of connections opened while filtering is paused. A direct flow is let go but
 * peeked by one byte, so that the filter hears of it again, and each answer passes a larger
 * stretch while the pause lasts. At the first data after the pause the flow is closed if enforcing
 * is back, or forgotten if the filter now observes. A pause is mode off with a length; mode off
 * with length 0 watches nothing.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "FlowData.h"

namespace fenwarden::testing {
namespace {

using platform::NEFilterDataVerdict;
using platform::NEFilterNewFlowVerdict;

class PausedFlowsTest : public FlowDataTest {
protected:
    void SetUp() override {
        FlowDataTest::SetUp();
        arrangeWorld();
        owners["10.8.0.2"] = "tun0";
        start();
        state().setMode(Policy::Mode::off, pauseLength);  // a pause of a minute
    }

    // The name is on the blocklist, so enforcing would refuse this flow, and port 22 keeps it from
    // being taken for a lookup.
    static FlowFacts directFlow() {
        FlowFacts facts;
        facts.remote = "192.0.2.30";
        facts.local = "192.168.1.5";
        facts.port = "22";
        facts.hostname = "blocked.example";
        return facts;
    }

    static constexpr double pauseLength = 60;
};

TEST_F(PausedFlowsTest, OnlyFlowsThatMayBeClosedLaterAreWatched) {
    ownTeam = "OWNTEAM";
    process(300) = program("org.example.own");
    process(300).team = "OWNTEAM";
    struct Row {
        const char* label;
        std::function<void(FlowFacts&)> change;
        bool watched;
    };
    const std::vector<Row> rows{
        {"a direct flow", [](FlowFacts&) {}, true},
        {"into the tunnel", [](FlowFacts& facts) { facts.local = "10.8.0.2"; }, false},
        {"a lookup", [](FlowFacts& facts) { facts.port = "53"; }, false},
        {"to a local address", [](FlowFacts& facts) { facts.remote = "192.168.1.9"; }, false},
        {"of the own team", [](FlowFacts& facts) { facts.pid = 300; }, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        FlowFacts facts = directFlow();
        row.change(facts);
        const auto verdict = verdictOf(open(facts));
        EXPECT_EQ(verdict == peek(1), row.watched);
    }
    // Off without a pause: nothing is watched.
    state().setMode(Policy::Mode::off, 0);
    EXPECT_EQ(verdictOf(open(directFlow())), NEFilterNewFlowVerdict::allow());
}

TEST_F(PausedFlowsTest, WhileThePauseLastsDataPassesInGrowingChunks) {
    const auto flow = open(directFlow());
    ASSERT_EQ(verdictOf(flow), peek(1));
    advance(1);
    // The one byte peeked shows; at least 4096 more go.
    EXPECT_EQ(send(flow, platform::Bytes(100, 'x')), pass(1 + 4096, 1));
    // With 4097 bytes in 1 s, ten seconds' worth would be 40970. The cap of twice 4097 is lower,
    // so 8194 pass plus the peeked byte, 8195 in all.
    advance(1);
    // 4097 bytes more in a second: ten seconds' worth, at most twice what was sent.
    EXPECT_EQ(send(flow, platform::Bytes(4197, 'x')), pass(1 + 2 * 4097, 1));
    // 100 + 4197 bytes were sent, 200 more than the 4097 already passed, so this delivery starts
    // right behind those.
    EXPECT_EQ(outbound(flow).back().offset, 4097u);
    EXPECT_TRUE(host->faults().empty());
}

TEST_F(PausedFlowsTest, WhenBlockingReturnsAFlowItWouldBlockIsClosed) {
    const auto flow = open(directFlow());
    // The 60 s run out and enforcing returns without another setMode. The flow is judged when its
    // next bytes arrive.
    advance(pauseLength);
    EXPECT_EQ(send(flow, platform::Bytes(10, 'x')), NEFilterDataVerdict::drop());
    EXPECT_TRUE(logs.contains("pause over: a connection opened in it closed"));
    EXPECT_EQ(blockLogged().size(), 1u);
}

TEST_F(PausedFlowsTest, AFlowIsForgottenWhenThePauseEndsInObserving) {
    const auto flow = open(directFlow());
    // Observing closes nothing, so the flow is let go and leaves neither a block event nor the
    // closing line.
    state().setMode(Policy::Mode::observe, 0);
    EXPECT_EQ(send(flow, platform::Bytes(10, 'x')), NEFilterDataVerdict::allow());
    EXPECT_TRUE(blockLogged().empty());
    EXPECT_EQ(linesStartingWith("pause over"), 0u);
}

}  // namespace
}  // namespace fenwarden::testing
