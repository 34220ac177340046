#include <unistd.h>

#include "FilterStateFixture.h"
#include "Platform/Files.h"

namespace fenwarden::testing {
namespace {

TEST(FilterStateKeys, SplitTransportKey) {
    using Parts = std::tuple<std::string, std::string, std::string>;
    EXPECT_EQ(FilterState::splitTransportKey("udp 10.1.2.3 51820"), (Parts{"udp", "10.1.2.3", "51820"}));
    EXPECT_EQ(FilterState::splitTransportKey("my app 10.0.0.1 443"), (Parts{"my app", "10.0.0.1", "443"}));
    EXPECT_EQ(FilterState::splitTransportKey(" 10.0.0.1 443"), (Parts{"", "10.0.0.1", "443"}));
    EXPECT_EQ(FilterState::splitTransportKey("a  b"), (Parts{"a", "", "b"}));
    EXPECT_EQ(FilterState::splitTransportKey("10.0.0.1 443"), std::nullopt);
    EXPECT_EQ(FilterState::splitTransportKey(""), std::nullopt);
}

TEST_F(FilterStateTest, RunningMarkerIsRemovedOnlyWhenItHoldsThisProcess) {
    const auto running = *state().runningURL();
    EXPECT_EQ(running, folder / "running");
    const std::string self = std::to_string(getpid());
    for (const std::string& other : {self + "\n", std::string("1"), " " + self}) {
        platform::writeFileAtomically(running, other);
        state().clearRunning();
        EXPECT_EQ(platform::readTextFile(running), other);
    }
    platform::writeFileAtomically(running, self);
    state().clearRunning();
    EXPECT_FALSE(std::filesystem::exists(running));
    state().clearRunning();  // nothing there: nothing to do
}

TEST_F(FilterStateTest, SignInBlockLastsTwoMinutesWithoutAKnownWindow) {
    EXPECT_FALSE(state().isSignInBlocked());
    state().noteSignInBlocked(std::nullopt);
    time.advance(120);
    EXPECT_TRUE(state().isSignInBlocked());
    time.advance(0.5);
    EXPECT_FALSE(state().isSignInBlocked());
    // The false answer cleared the note: an earlier time does not bring it back.
    time.clock().setNow(time.clock().now().adding(-100));
    EXPECT_FALSE(state().isSignInBlocked());
}

TEST_F(FilterStateTest, SignInBlockLastsWhileItsWindowRuns) {
    const TunnelGuard::Owner window{4242, 77};
    runningOwners.insert(window);
    state().noteSignInBlocked(window);
    time.advance(3600);
    EXPECT_TRUE(state().isSignInBlocked());
    // A later block without a window keeps the known owner.
    state().noteSignInBlocked(std::nullopt);
    runningOwners.clear();
    EXPECT_FALSE(state().isSignInBlocked());
}

TEST_F(FilterStateTest, SandboxedStateGoesByTimeAlone) {
    sandboxed = true;
    const TunnelGuard::Owner window{4242, 77};
    runningOwners.insert(window);
    state().noteSignInBlocked(window);
    time.advance(121);
    EXPECT_FALSE(state().isSignInBlocked());
}

TEST_F(FilterStateTest, OwnProbeCarriedSinceADate) {
    const platform::Date at{1000};
    EXPECT_FALSE(state().ownProbeCarried(at));
    state().noteOwnProbeCarried(at);
    EXPECT_TRUE(state().ownProbeCarried(at));
    EXPECT_TRUE(state().ownProbeCarried(at.adding(-1)));
    EXPECT_FALSE(state().ownProbeCarried(at.adding(0.001)));
}

}  // namespace
}  // namespace fenwarden::testing
