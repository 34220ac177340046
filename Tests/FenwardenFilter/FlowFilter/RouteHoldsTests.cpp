/*
 * Checks how a tunnel flow is settled when its site meets the condition on the direct route but
 * not through the client's server. The flow's hello goes out first and the next byte is held,
 * until either a signal that the address was carried directly frees it or a timer of two seconds
 * settles it as gone through the server. The tests move a fake clock and read the verdicts the
 * host was resumed with. They also cover both events arriving at once from two threads, and
 * observing, where the route is learned but no byte waits.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "FlowData.h"

namespace fenwarden::testing {
namespace {

using platform::NEFilterDataVerdict;
using Verdict = SiteExit::Verdict;

class RouteHoldsTest : public FlowDataTest {
protected:
    void SetUp() override {
        FlowDataTest::SetUp();
        arrangeWorld();
        owners["10.8.0.2"] = "tun0";
        worldAddOn->watching = true;
        // Directly the site meets its condition, through the client's server it does not.
        worldAddOn->exits["site.example"] = SiteExit{"site.example", Verdict::met(), Verdict::notMet("DE")};
        start();
    }

    // A flow into the tunnel named site.example by its hello, which went out.
    std::shared_ptr<platform::NEFilterSocketFlow> verifyingFlow() {
        FlowFacts facts;
        facts.remote = "192.0.2.20";
        facts.local = "10.8.0.2";
        const auto flow = open(facts);
        EXPECT_EQ(verdictOf(flow), peek(4096));
        const auto hello = clientHello("site.example");
        // Lets out the whole hello and asks to see the very next byte, because that byte is where
        // the flow may be held until its route is known.
        EXPECT_EQ(send(flow, hello), pass(hello.size(), 1));
        return flow;
    }

    // The same, held at its next byte.
    std::shared_ptr<platform::NEFilterSocketFlow> heldFlow() {
        const auto flow = verifyingFlow();
        EXPECT_EQ(send(flow, platform::Bytes{1}), NEFilterDataVerdict::pause());
        return flow;
    }

    // Names the remote address of `verifyingFlow`, so the signal concerns that flow. It may come
    // before the flow opens, before its next byte or during the hold.
    void carry() { provider->noteCarried("192.0.2.20", "443", false, {"site.example"}, nullptr); }

    std::vector<NEFilterDataVerdict> resumes(const std::shared_ptr<platform::NEFilterSocketFlow>& flow) {
        std::vector<NEFilterDataVerdict> verdicts;
        // std::get throws if a resume holds a verdict for a new flow, so this suits only flows
        // that were held at their data.
        for (const auto& resume : host->status(flow).resumes) verdicts.push_back(std::get<NEFilterDataVerdict>(resume));
        return verdicts;
    }
};

TEST_F(RouteHoldsTest, ACarriedSignalBeforeTheNextDataSettlesTheFlowAtOnce) {
    const auto flow = verifyingFlow();
    carry();
    EXPECT_EQ(send(flow, platform::Bytes{1}), pass(1 + 4096, 1));
    EXPECT_EQ(worldAddOn->told(), std::vector<std::string>{"wentDirectly unlisted"});
    EXPECT_TRUE(state().isMarkedDirect({"site.example"}));
}

TEST_F(RouteHoldsTest, ACarryCountsFromShortlyBeforeTheFlowWasFirstSeen) {
    // The two rows enclose the limit: a carry 40 ms before the flow counts for it, one 60 ms
    // before does not, and the flow is held.
    for (const auto& [before, carried] : std::vector<std::pair<double, bool>>{{0.04, true}, {0.06, false}}) {
        SCOPED_TRACE(before);
        carry();
        advance(before);
        const auto flow = verifyingFlow();
        const auto verdict = send(flow, platform::Bytes{1});
        EXPECT_EQ(verdict, carried ? pass(1 + 4096, 1) : NEFilterDataVerdict::pause());
        advance(3);  // settles what was held
        // Forgets the route mark that this round left on the site. With it the next round's flow
        // would not start undecided.
        state().rulesDidChange();
    }
}

TEST_F(RouteHoldsTest, WithoutACarryTheTimerSettlesTheFlowByTheViaServerVerdict) {
    const auto flow = heldFlow();
    advance(1.99);
    EXPECT_TRUE(resumes(flow).empty());
    // Completes the two seconds: 1.99 + 0.01. The check just before shows that the timer does not
    // run early.
    advance(0.01);
    EXPECT_EQ(resumes(flow), std::vector<NEFilterDataVerdict>{NEFilterDataVerdict::drop()});
    EXPECT_TRUE(state().isMarkedViaServer({"site.example"}));
    ASSERT_EQ(blockLogged().size(), 1u);
    EXPECT_EQ(blockLogged().front().siteState, "notMet");
    EXPECT_EQ(blockLogged().front().siteCountry, "DE");
    // A later carry finds nothing to settle.
    carry();
    advance(1);
    EXPECT_EQ(resumes(flow).size(), 1u);
}

TEST_F(RouteHoldsTest, AHoldSettledAtOnceIsResumedTwentyMillisecondsAfterItBegan) {
    const auto flow = heldFlow();
    carry();
    advance(0.01);
    EXPECT_TRUE(resumes(flow).empty());
    // The carry came at once, but the resume waits until 0.01 + 0.01 = 20 ms after the pause.
    advance(0.01);
    EXPECT_EQ(resumes(flow), std::vector<NEFilterDataVerdict>{pass(1 + 4096, 1)});
    EXPECT_TRUE(host->faults().empty());
}

TEST_F(RouteHoldsTest, TheTimerAndACarriedSignalFromTwoThreadsSettleTheFlowOnce) {
    for (int round = 0; round < 20; ++round) {
        const auto flow = heldFlow();
        // Does the timer's work directly, so that it can race with the carry. Either may win,
        // which is why only the number of resumes is checked and not the verdict.
        std::thread timer([&] { provider->resolveHeld(flow->identifier(), true); });
        std::thread carrier([&] { carry(); });
        timer.join();
        carrier.join();
        // Runs the clock past the 20 ms and the two seconds, so that a second resume still under
        // way would show up in the count.
        advance(3);
        EXPECT_EQ(resumes(flow).size(), 1u) << round;
        state().rulesDidChange();
    }
    EXPECT_TRUE(host->faults().empty());
}

TEST_F(RouteHoldsTest, WhileObservingTheRouteIsLearnedWithoutHoldingTheFlow) {
    state().setMode(Policy::Mode::observe, 0);
    const auto flow = verifyingFlow();
    EXPECT_EQ(send(flow, platform::Bytes{1}).kind(), NEFilterDataVerdict::Kind::allow);
    // No carry came, so after two seconds the site is marked as reached through the server,
    // although the flow itself was never paused.
    advance(2);
    EXPECT_TRUE(resumes(flow).empty());
    EXPECT_TRUE(state().isMarkedViaServer({"site.example"}));
    EXPECT_EQ(linesStartingWith("site notMet: would block "), 1u);
}

}  // namespace
}  // namespace fenwarden::testing
