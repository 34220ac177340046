/*
 * Checks flows that stay under watch after their site was allowed. The provider lets a kept flow
 * run for an allowance of bytes, then looks at the next byte and asks for the site's answer again,
 * so a changed answer or mode takes effect at that step and not before. keptFlow() brings a flow
 * to this state, and watch() sets the answer its next step will find.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FlowData.h"

namespace fenwarden::testing {
namespace {

using platform::NEFilterDataVerdict;
using Verdict = SiteExit::Verdict;

class KeptFlowsTest : public FlowDataTest {
protected:
    void SetUp() override {
        FlowDataTest::SetUp();
        arrangeWorld();
        worldAddOn->watching = true;
        watch(Verdict::met());
        start();
    }

    void watch(Verdict direct) { worldAddOn->exits["site.example"] = SiteExit{"site.example", direct, direct}; }

    // A direct flow named site.example, kept after its hello.
    std::shared_ptr<platform::NEFilterSocketFlow> keptFlow() {
        // No hostname is given: the name arrives in the hello. The hello's verdict passes 4096
        // bytes beyond it and then peeks at one, so a test must send 4097 bytes to reach the next
        // step.
        FlowFacts facts;
        facts.remote = "192.0.2.30";
        facts.local = "192.168.1.5";
        const auto flow = open(facts);
        EXPECT_EQ(verdictOf(flow), peek(4096));
        const auto hello = clientHello("site.example");
        helloSize = hello.size();
        EXPECT_EQ(send(flow, hello), pass(hello.size() + 4096, 1));
        return flow;
    }

    size_t helloSize = 0;
};

TEST_F(KeptFlowsTest, TheAllowanceIsAboutTenSecondsOfTrafficWithinItsBounds) {
    struct Row {
        int64_t sent;
        double elapsed;
        int64_t allowance;
    };
    // 1,000,000 bytes in 100 s is 10,000 a second, hence 100,000. The 200 that 100 bytes in 5 s
    // would give is raised to 4096, while 3000 bytes in 0.5 ms stop at 8192 and 10,000,000 in 1 s
    // at 8,388,608. With no time elapsed, 5000 bytes give their double.
    for (const Row& row : {Row{100, 5, 4096}, Row{3000, 0.0005, 8192}, Row{1'000'000, 100, 100'000},
                           Row{10'000'000, 1, 8'388'608}, Row{5000, 0, 10'000}, Row{-20, 0, 8192}}) {
        EXPECT_EQ(provider->passAllowance(row.sent, row.elapsed), row.allowance) << row.sent << " " << row.elapsed;
    }
}

// Each step passes the allowance of the bytes sent since the flow was kept.
TEST_F(KeptFlowsTest, AKeptFlowStepsOnJustPastEachPass) {
    const auto flow = keptFlow();
    advance(1);
    const platform::Bytes chunk(4097, 'x');
    // 4097 bytes in 1 s: ten seconds' worth is 40970, capped at twice what was sent.
    EXPECT_EQ(send(flow, chunk), pass(2 * 4097 + 1, 1));
    EXPECT_EQ(outbound(flow).back().offset, helloSize + 4096);
}

TEST_F(KeptFlowsTest, AnOpenConnectionIsClosedWhenItsSiteStopsMeetingTheCondition) {
    const auto flow = keptFlow();
    watch(Verdict::notMetInTurn("DE, FR"));
    EXPECT_EQ(send(flow, platform::Bytes(4097, 'x')), NEFilterDataVerdict::drop());
    EXPECT_EQ(linesStartingWith("site: open connection closed"), 1u);
    ASSERT_EQ(blockLogged().size(), 1u);
    EXPECT_EQ(blockLogged().front().siteInTurn, true);

    // Unmeasurable now: an open connection stays open.
    watch(Verdict::met());
    const auto other = keptFlow();
    watch(Verdict::unmeasurable());
    EXPECT_EQ(send(other, platform::Bytes(4097, 'x')).kind(), NEFilterDataVerdict::Kind::passAndPeek);
}

TEST_F(KeptFlowsTest, ObservingReleasesEveryKeptFlowAtItsNextStep) {
    const auto first = keptFlow();
    const auto second = keptFlow();
    state().setMode(Policy::Mode::observe, 0);
    EXPECT_EQ(send(first, platform::Bytes(4097, 'x')), NEFilterDataVerdict::allow());
    EXPECT_EQ(send(second, platform::Bytes(4097, 'x')), NEFilterDataVerdict::allow());
    // Back to enforcing, they stay released.
    state().setMode(Policy::Mode::enforce, 0);
    host->sendOutbound(first, platform::Bytes(10, 'y'));
    // The hello and the 4097-byte chunk make two; after allow() the host hands over nothing more,
    // so the return to enforcing cannot reach the flow.
    EXPECT_EQ(outbound(first).size(), 2u);
}

}  // namespace
}  // namespace fenwarden::testing
