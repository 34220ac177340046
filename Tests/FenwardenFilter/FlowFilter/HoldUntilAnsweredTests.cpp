/*
 * Tests how the filter holds a blocked flow of a VPN client that has no answer yet, instead of
 * dropping it at once. Such a flow gets a pause verdict and a place in the shared `waits`; an
 * answer given through state().decide(), or the time limit, resumes it and it is judged again. A
 * block at that second judgement stands. The tests step time with advance() to pin both the delay
 * after an answer and the latest resume.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "FlowWorld.h"

namespace fenwarden::testing {
namespace {

using platform::NEFilterNewFlowVerdict;
using Kind = NEFilterNewFlowVerdict::Kind;

class HoldUntilAnsweredTest : public FlowWorldTest {
protected:
    void SetUp() override {
        FlowWorldTest::SetUp();
        configure(Policy::Mode::enforce, Policy::ListMode::blocklist, "blocked.example");
        routes["192.0.2.30"] = "eth0";
        vpnClient(500);
        enable();
        settleAll();
    }

    // The unjudged VPN client's flow to a blocked site, directly.
    static FlowFacts blockedFlow(int32_t pid = 500) {
        FlowFacts facts;
        // SetUp routes this address through eth0, which makes the flow a direct one, and lists the
        // hostname as blocked; both values have to match what is set there.
        facts.remote = "192.0.2.30";
        facts.port = "22";
        facts.hostname = "blocked.example";
        facts.pid = pid;
        return facts;
    }

    // Callers check the size before front(), which is undefined on an empty vector; std::get
    // throws if the flow was resumed with something other than a new-flow verdict.
    std::vector<platform::NEFilterResumeVerdict> resumes(const std::shared_ptr<platform::NEFilterSocketFlow>& flow) {
        return host->status(flow).resumes;
    }
};

TEST_F(HoldUntilAnsweredTest, AFlowHeldForTheAnswerIsResumedShortlyAfterIt) {
    const auto flow = open(blockedFlow());
    EXPECT_EQ(verdictOf(flow), NEFilterNewFlowVerdict::pause());
    EXPECT_TRUE(logs.contains("held until answered: org.example.vpn"));
    EXPECT_EQ(waits->heldIDs().size(), 1u);
    EXPECT_TRUE(blockLogged().empty());

    state().decide("org.example.vpn", SecureConnectionApp::State::allowed);
    // The answer does not resume the flow in the same instant: nothing has happened 10 ms after
    // it, and the single resume is there by 20 ms.
    advance(0.01);
    EXPECT_TRUE(resumes(flow).empty());
    advance(0.01);
    ASSERT_EQ(resumes(flow).size(), 1u);
    // Allowed now: the client's own flows go as its transport.
    EXPECT_EQ(std::get<NEFilterNewFlowVerdict>(resumes(flow).front()).kind(), Kind::allow);
    EXPECT_EQ(count("transport"), 1);
    EXPECT_TRUE(host->faults().empty());
}

TEST_F(HoldUntilAnsweredTest, ASecondBlockOnResumeIsLoggedAndClosedNotHeldAgain) {
    const auto flow = open(blockedFlow());
    state().decide("org.example.vpn", SecureConnectionApp::State::ignored);
    advance(0.02);
    ASSERT_EQ(resumes(flow).size(), 1u);
    EXPECT_EQ(std::get<NEFilterNewFlowVerdict>(resumes(flow).front()).kind(), Kind::drop);
    // Holding a flow logs no block, so the one entry comes from the second judgement; the empty
    // wait below shows it was not held again.
    EXPECT_EQ(blockLogged().size(), 1u);
    EXPECT_EQ(linesStartingWith("blocked "), 1u);
    EXPECT_TRUE(waits->heldIDs().empty());
}

TEST_F(HoldUntilAnsweredTest, AHeldFlowIsResumedAtTheLatestAfterTwoMinutes) {
    const auto flow = open(blockedFlow());
    // Still held at 120 s and resumed by 120.12 s: the limit may take effect slightly late, but
    // not early.
    advance(120);
    EXPECT_TRUE(resumes(flow).empty());
    advance(0.12);
    ASSERT_EQ(resumes(flow).size(), 1u);
    // Still unjudged: decided at once this time.
    EXPECT_EQ(std::get<NEFilterNewFlowVerdict>(resumes(flow).front()).kind(), Kind::drop);
}

TEST_F(HoldUntilAnsweredTest, WithoutRoomTheFlowIsDecidedAtOnce) {
    // Each wait has an id of its own, so the 64 places are shared by all programs, not counted for
    // each; the client's flow would be the 65th.
    for (int index = 0; index < 64; ++index) {
        ASSERT_TRUE(waits->hold("other" + std::to_string(index), 0, [] { return true; }, [] {}));
    }
    EXPECT_EQ(verdictOf(open(blockedFlow())), NEFilterNewFlowVerdict::drop());
    EXPECT_TRUE(logs.contains("no room to hold: org.example.vpn"));
    EXPECT_EQ(blockLogged().size(), 1u);
}

TEST_F(HoldUntilAnsweredTest, OnlyUnjudgedProgramsThatMayCarryTheConnectionAreHeld) {
    struct Row {
        const char* label;
        std::function<void(AppIdentity&)> make;
    };
    const std::vector<Row> rows{
        {"no bundle, identifier or path",
         [](AppIdentity& identity) {
             identity.identifier.reset();
             identity.path.reset();
         }},
        {"the own team",
         [this](AppIdentity& identity) {
             ownTeam = "OWNTEAM";
             identity.team = "OWNTEAM";
         }},
        {"a user's program that cannot carry a tunnel",
         [](AppIdentity& identity) {
             identity.isTunnelProvider = false;
             identity.euid = userID;
         }},
    };
    int32_t pid = 600;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // The reference points into the world's map, so what make() changes is in place when the
        // flow opens.
        AppIdentity& identity = vpnClient(pid, "org.example.vpn" + std::to_string(pid));
        row.make(identity);
        EXPECT_EQ(verdictOf(open(blockedFlow(pid++))), NEFilterNewFlowVerdict::drop());
        ownTeam.reset();
    }
    EXPECT_TRUE(waits->heldIDs().empty());
    EXPECT_EQ(linesStartingWith("held until answered"), 0u);
}

// Inherited rules hold a flow only for a program that can carry a tunnel of another maker.
TEST_F(HoldUntilAnsweredTest, AnInheritedBlockIsHeldOnlyForAProgramThatSignals) {
    reconfigure([](FilterConfig& config) {
        config.deniedLaunched = {"org.example.launcher"};
        config.deniedApps = {"org.example.launcher"};
    });
    lineage[500] = {Forebear{"org.example.launcher", std::nullopt}};
    // Both programs have the same launcher and run as root, but only 500 was made with
    // isTunnelProvider set, and the two verdicts turn on that.
    lineage[700] = lineage[500];
    process(700) = program("org.example.tool", 0u);

    EXPECT_EQ(verdictOf(open(blockedFlow(500))), NEFilterNewFlowVerdict::pause());
    EXPECT_EQ(verdictOf(open(blockedFlow(700))), NEFilterNewFlowVerdict::drop());
    ASSERT_EQ(blockLogged().size(), 1u);
    EXPECT_EQ(blockLogged().front().launchedBy, "org.example.launcher");
}

}  // namespace
}  // namespace fenwarden::testing
