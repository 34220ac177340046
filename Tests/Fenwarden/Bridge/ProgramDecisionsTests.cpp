/*
 * Checks what follows when the user decides about a program of the secure connection. A test
 * scripts the daemon's reply first, then decide() sends the decision and waits until the status
 * has been asked again, which comes after the reply has been handled. Only then are the stored
 * proposals, the removed notifications and the recorded calls read.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fenwarden/Bridge/BridgeFixture.h"
#include "Platform/Storage/UserDefaults.h"

namespace fenwarden::testing {
namespace {

using State = SecureConnectionApp::State;

class ProgramDecisionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Two programs are stored, so that a test can see one removed and the other left.
        world.userDefaults.set("proposalsTold", platform::DefaultsValue::Array{"org.example.Vpn", "org.example.Other"});
    }
    std::set<std::string> told() const { return world.bridge->loadProposalsTold(); }
    // Decides and waits for the lists and the status asked afterwards.
    void decide(const std::string& id, std::optional<State> state) {
        // Counted before the decision, so that decide() can be used several times in one test: it
        // waits for one request more than there were.
        const size_t statusAsked = world.callsOf("statusWithReply:");
        world.bridge->decideSecureConnectionApp(id, state);
        // A failed ASSERT leaves only this helper; the test that called it goes on.
        ASSERT_TRUE(world.time.settleUntil([&] { return world.callsOf("statusWithReply:") > statusAsked; }));
    }
    std::vector<platform::XPCValues> decisions() const {
        std::vector<platform::XPCValues> sent;
        for (const auto& [selector, arguments] : world.daemon.calls()) {
            if (selector == "decideSecureConnectionApp:state:reply:") sent.push_back(arguments);
        }
        return sent;
    }

    BridgeWorld world;
};

TEST_F(ProgramDecisionsTest, AYesTidiesTheProposalAndANoKeepsIt) {
    // The daemon's false is the no of the test's name: the proposal stays told and its
    // notification stays up.
    world.daemon.script("decideSecureConnectionApp:state:reply:", {false});
    decide("org.example.Vpn", State::allowed);
    EXPECT_EQ(told(), (std::set<std::string>{"org.example.Vpn", "org.example.Other"}));
    EXPECT_TRUE(world.notifications.removals.empty());

    world.daemon.script("decideSecureConnectionApp:state:reply:", {true});
    // A decision without a state is sent as well, and the daemon's yes tidies the proposal: the
    // notification is removed under the program's id with "program-" in front.
    decide("org.example.Vpn", std::nullopt);
    EXPECT_EQ(told(), std::set<std::string>{"org.example.Other"});
    EXPECT_EQ(world.notifications.removals, std::vector<std::vector<std::string>>{{"program-org.example.Vpn"}});

    EXPECT_EQ(decisions(), (std::vector<platform::XPCValues>{{std::string("org.example.Vpn"), std::string("allowed")},
                                                             {std::string("org.example.Vpn"), std::string("")}}));
    // The lists are asked for after each decision, the refused one included.
    EXPECT_EQ(world.callsOf("secureConnectionAppsWithReply:"), 2u);
}

TEST_F(ProgramDecisionsTest, MenuItemsDecideOnlyWithAText) {
    world.bridge->allowSecureConnectionApp({});
    world.bridge->ignoreSecureConnectionApp({});
    // Only this call carries a text, so one decision is expected although three items were chosen.
    world.bridge->ignoreSecureConnectionApp(std::string("org.example.Vpn"));
    ASSERT_TRUE(world.time.settleUntil([&] { return world.callsOf("statusWithReply:") == 1; }));
    EXPECT_EQ(decisions(),
              (std::vector<platform::XPCValues>{{std::string("org.example.Vpn"), std::string("ignored")}}));
}

TEST_F(ProgramDecisionsTest, AFailedCallAsksForTheListAndTheStatusAgain) {
    // A reply of the wrong kind fails the call on a connection that stays.
    world.daemon.script("decideSecureConnectionApp:state:reply:", {std::string("yes")});
    // decide() returns only once the status was asked, so the failed call must lead there too;
    // otherwise the wait fails.
    decide("org.example.Vpn", State::allowed);
    EXPECT_EQ(world.callsOf("secureConnectionAppsWithReply:"), 1u);
    EXPECT_EQ(told(), (std::set<std::string>{"org.example.Vpn", "org.example.Other"}));
    EXPECT_TRUE(world.notifications.removals.empty());
}

}  // namespace
}  // namespace fenwarden::testing
