/*
 * Checks the small pieces of memory a filter state keeps: its running marker, the note of a
 * blocked sign-in, the probes of its own and the parsing of transport keys. Most cases write a
 * note, move the manual clock or pass explicit dates, and ask on both sides of a limit. Asking can
 * itself change the state, since an expired sign-in note is cleared and a probe flow is taken out
 * by the call that returns it, so the order of the checks matters. The last test uses the
 * process-wide shared state and therefore runs in a child process.
 */
#include <unistd.h>

#include "FilterStateFixture.h"
#include "Platform/Storage/Files.h"

namespace fenwarden::testing {
namespace {

// The key is split at its last two spaces, so the first part may contain spaces or be empty. "a
// b" has exactly two, with an empty middle between them; one space is too few and gives nullopt.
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
    // Each variant is close to the process's own number or a plain number, yet not equal to it.
    // The marker is compared as exact text, so neither a trailing newline nor a leading space is
    // forgiven.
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
    // The limit is inclusive: still blocked at 120 s, over at 120.5 s.
    time.advance(120);
    EXPECT_TRUE(state().isSignInBlocked());
    time.advance(0.5);
    EXPECT_FALSE(state().isSignInBlocked());
    // The false answer cleared the note: an earlier time does not bring it back.
    time.clock().setNow(time.clock().now().adding(-100));
    // The clock now stands 20.5 s after the note, well inside the two minutes, so a note that was
    // merely judged expired would answer true here.
    EXPECT_FALSE(state().isSignInBlocked());
}

TEST_F(FilterStateTest, SignInBlockLastsWhileItsWindowRuns) {
    const TunnelGuard::Owner window{4242, 77};
    runningOwners.insert(window);
    state().noteSignInBlocked(window);
    // Thirty times the two-minute limit, so only the running window can explain the true answer.
    time.advance(3600);
    EXPECT_TRUE(state().isSignInBlocked());
    // A later block without a window keeps the known owner.
    state().noteSignInBlocked(std::nullopt);
    runningOwners.clear();
    // The second note is brand new and would hold for two minutes by time alone. The answer is
    // false because the known window decides, and it no longer runs.
    EXPECT_FALSE(state().isSignInBlocked());
}

TEST_F(FilterStateTest, SandboxedStateGoesByTimeAlone) {
    sandboxed = true;
    const TunnelGuard::Owner window{4242, 77};
    // The window still counts as running, so the false answer after 121 s shows that a sandboxed
    // state does not consult it.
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
    // The question is whether a probe was carried at or after the given date: 1000 counts for 999
    // and for 1000 itself, but not for 1000.001.
    EXPECT_TRUE(state().ownProbeCarried(at.adding(-1)));
    EXPECT_FALSE(state().ownProbeCarried(at.adding(0.001)));
}

TEST_F(FilterStateTest, OwnProbeFlowsAreTakenOutOnceAndBoundedByAge) {
    const platform::Date start{1000};
    std::vector<platform::UUID> old;
    // The comparison includes the bound, which gives one flow more than it allows, dated 0.01 s
    // apart from 0 to 2.56 s.
    for (size_t index = 0; index <= FilterState::ownProbesBound; ++index) {
        old.push_back(platform::UUID::random());
        state().noteOwnProbeFlow(old.back(), start.adding(double(index) * 0.01));
    }
    // 257 stored: the next store 60 s after the first drops those 60 s or older.
    const auto fresh = platform::UUID::random();
    // Anything dated up to 0.005 s is now 60 s old or more. That drops the first flow, at 0 s, and
    // spares the second, at 0.01 s, by a hair.
    state().noteOwnProbeFlow(fresh, start.adding(60.005));
    EXPECT_FALSE(state().takeOwnProbeFlow(old.front()));
    EXPECT_EQ(state().takeOwnProbeFlow(old[1]), start.adding(0.01));
    EXPECT_EQ(state().takeOwnProbeFlow(fresh), start.adding(60.005));
    // Taking a flow removes it, so a second attempt finds nothing.
    EXPECT_FALSE(state().takeOwnProbeFlow(fresh));

    // At most 256: nothing is dropped, however old.
    state().removeOwnProbeFlow(old[2]);
    EXPECT_FALSE(state().takeOwnProbeFlow(old[2]));
    // Taking two flows and removing one has brought the number below the bound. The last old flow
    // therefore survives this store, though it is nearly 1000 s old.
    state().noteOwnProbeFlow(fresh, start.adding(1000));
    EXPECT_EQ(state().takeOwnProbeFlow(old.back()), start.adding(2.56));
}

}  // namespace
}  // namespace fenwarden::testing

namespace fenwarden::testing {
namespace {

// The shared state needs the process's one environment, so it runs in a
// child of its own (see FilterEnvironmentTests).
TEST(FilterStateShared, TheSharedStateKeepsItsFilesInTheConfiguredFolder) {
    // The child starts the test afresh and configures the environment there, so the parent's own
    // environment stays untouched.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string pattern = (std::filesystem::temp_directory_path() / "fenwarden-shared-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path folder = std::filesystem::path(pattern) / "state";
    // The checks inside run in the child, where a failed expectation would not reach the parent.
    // They are folded into the exit code instead: 0 only if all of them hold.
    EXPECT_EXIT(
        {
            FilterEnvironment::configure({"tech.tavrin.fenwarden", folder, {"fenwarden.example"}, false, ""}, nullptr);
            FilterState& state = FilterState::shared();
            const bool same = &state == &FilterState::shared();
            state.markRunning();
            const bool running = platform::readTextFile(folder / "running") == std::to_string(getpid());
            // As the daemon's stop does: a save still being written would
            // race the exit's destructors.
            state.finishSaves();
            const bool basic = state.currentPolicy().ownServers == std::vector<std::string>{"fenwarden.example"} &&
                               !state.yields() && FilterState::folderURL() == folder;
            std::exit(same && running && basic ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace fenwarden::testing
