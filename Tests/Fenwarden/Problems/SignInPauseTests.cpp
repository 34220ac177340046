#include "Fenwarden/Problems/SignInPause.h"

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <QDesktopServices>
#include <QTextBrowser>
#include <gtest/gtest.h>

#include "Fenwarden/ControlClient/ConnectedFixture.h"
#include "Fenwarden/Bridge/AppBridge.h"
#include "Fenwarden/Support/ScratchHome.h"

namespace fenwarden {
namespace {

using Answer = NetworkCheck::Answer;

// A pause over a controller that reaches a fake daemon, with scripted checks
// and a recording browser. The daemon logs the calls and answers none: the
// controller then asks no status of its own, whose answers, coming over a
// real socket at their own pace, would bring an older status back or, left
// open while the manual clock runs 20 s, count as a lost connection. The
// statuses are the ones the test publishes.
class PauseWorld : public testing::ConnectedWorld {
public:
    PauseWorld() {
        pause.openPage = [this](const std::string& address) { opened.push_back({address, checks}); };
        pause.check = [this](double timeout, std::function<void(Answer)> done, platform::CancelToken) {
            EXPECT_EQ(timeout, 3);
            ++checks;
            Answer answer = fallback;
            if (!answers.empty()) {
                answer = answers.front();
                answers.pop_front();
            }
            done(answer);
        };
        pause.changed = [this] { ++changed; };
        daemon.setAnswering(false);
        poll(Policy::Mode::enforce);
    }

    // The status as if the controller had just received it from the daemon.
    void poll(Policy::Mode mode, std::optional<double> revertIn = std::nullopt, bool tunnelUp = false) {
        FilterStatus status;
        status.mode = mode;
        if (revertIn) status.revertAt = platform::now().adding(*revertIn);
        status.tunnelUp = tunnelUp;
        controller->status = status;
        time.settle();
    }

    // The mode requests the daemon received, as (mode, revert after).
    std::vector<std::pair<std::string, double>> modes() {
        time.settle();
        std::vector<std::pair<std::string, double>> found;
        for (const auto& [selector, arguments] : daemon.calls())
            if (selector == "setMode:revertAfter:reply:")
                found.push_back({std::get<std::string>(arguments.at(0)), std::get<double>(arguments.at(1))});
        return found;
    }

    // Waits until the daemon has had this many mode requests.
    bool modeRequests(size_t count) {
        return time.settleUntil([&] {
            size_t found = 0;
            for (const auto& call : daemon.calls()) found += call.first == "setMode:revertAfter:reply:";
            return found >= count;
        });
    }

    SignInPause pause;
    std::vector<std::pair<std::string, int>> opened;  // address, checks before
    std::deque<Answer> answers;
    Answer fallback = Answer::closed;
    int checks = 0;
    int changed = 0;
};

using Modes = std::vector<std::pair<std::string, double>>;

TEST(SignInPauseTest, OpensThePageOnceTheFilterReportsOff) {
    PauseWorld world;
    world.pause.begin(*world.controller);
    EXPECT_TRUE(world.pause.active);
    EXPECT_EQ(world.changed, 1);
    ASSERT_TRUE(world.modeRequests(1));
    world.time.advance(2);
    world.poll(Policy::Mode::enforce);
    world.time.advance(2);
    world.poll(Policy::Mode::enforce);
    EXPECT_TRUE(world.opened.empty());
    EXPECT_EQ(world.checks, 0);
    world.poll(Policy::Mode::off, 116);
    world.time.advance(2);
    ASSERT_EQ(world.opened.size(), 1u);
    EXPECT_EQ(world.opened[0], (std::pair{NetworkCheck::signInPage(), 0}));
    EXPECT_EQ(world.checks, 1);
    world.time.advance(2);
    EXPECT_EQ(world.checks, 2);
    EXPECT_EQ(world.opened.size(), 1u) << "the page opens once";

    // The network lets connections through: the filter resumes.
    world.answers = {Answer::open};
    world.time.advance(2);
    ASSERT_TRUE(world.modeRequests(2));
    EXPECT_EQ(world.modes(), (Modes{{"off", 120}, {"enforce", 0}}));
    EXPECT_TRUE(world.pause.settling);
    EXPECT_FALSE(world.pause.active);
    EXPECT_FALSE(world.pause.watching());
    EXPECT_EQ(world.changed, 2);
}

TEST(SignInPauseTest, GivesUpWhenOffNeverComes) {
    PauseWorld world;
    world.pause.begin(*world.controller);
    for (int cycle = 0; cycle < 5; ++cycle) world.time.advance(2);
    EXPECT_TRUE(world.pause.active) << "10 s are not yet more than 10 s";
    world.time.advance(2);
    EXPECT_FALSE(world.pause.active);
    EXPECT_FALSE(world.pause.watching());
    EXPECT_EQ(world.changed, 2);
    EXPECT_TRUE(world.opened.empty());
    EXPECT_EQ(world.checks, 0);
    ASSERT_TRUE(world.modeRequests(1));
    world.time.advance(30);
    EXPECT_EQ(world.modes(), (Modes{{"off", 120}}));
    EXPECT_FALSE(world.pause.settling);
}

TEST(SignInPauseTest, TunnelComingUpResumes) {
    PauseWorld world;
    world.pause.begin(*world.controller);
    world.poll(Policy::Mode::off, 120, true);
    world.time.advance(0);
    ASSERT_TRUE(world.modeRequests(2));
    EXPECT_EQ(world.modes(), (Modes{{"off", 120}, {"enforce", 0}}));
    EXPECT_EQ(world.checks, 1);
    EXPECT_TRUE(world.pause.settling);
    EXPECT_FALSE(world.pause.active);
}

TEST(SignInPauseTest, UserTurningTheFilterOnEndsTheWatchAlone) {
    PauseWorld world;
    world.pause.begin(*world.controller);
    world.poll(Policy::Mode::off, 120);
    EXPECT_EQ(world.checks, 1);
    world.poll(Policy::Mode::enforce);
    world.time.advance(2);
    EXPECT_EQ(world.checks, 2);
    EXPECT_FALSE(world.pause.active);
    EXPECT_FALSE(world.pause.settling);
    ASSERT_TRUE(world.modeRequests(1));
    world.time.advance(10);
    EXPECT_EQ(world.modes(), (Modes{{"off", 120}}));
}

TEST(SignInPauseTest, ARevertBeyondThePausesOwnIsSomebodyElses) {
    PauseWorld world;
    world.pause.begin(*world.controller);
    world.poll(Policy::Mode::off, 126);
    EXPECT_FALSE(world.pause.active);
    ASSERT_TRUE(world.modeRequests(1));
    world.time.advance(10);
    EXPECT_EQ(world.modes(), (Modes{{"off", 120}}));
}

TEST(SignInPauseTest, AClosedNetworkKeepsThePauseGoing) {
    PauseWorld world;
    world.poll(Policy::Mode::off, 64);
    world.pause.begin(*world.controller);
    ASSERT_TRUE(world.modeRequests(1));
    world.time.advance(2);  // 62 s left
    world.time.advance(2);  // 60 s left
    EXPECT_EQ(world.modes().size(), 1u);
    world.time.advance(2);  // 58 s left
    EXPECT_TRUE(world.pause.active);
    ASSERT_TRUE(world.modeRequests(2));
    EXPECT_EQ(world.modes(), (Modes{{"off", 120}, {"off", 120}}));
    world.time.advance(2);
    ASSERT_TRUE(world.modeRequests(3)) << "asked again while the status still shows less than 60 s";
    EXPECT_TRUE(world.pause.active);
}

TEST(SignInPauseTest, SilenceResumesTheFilter30SecondsAfterTheLastClosedAnswer) {
    const struct {
        const char* name;
        std::deque<Answer> answers;  // then none
        double resumesAt;            // seconds after the start
    } cases[] = {
        {"none from the start", {}, 32},
        {"closed at 10 s", {Answer::none, Answer::none, Answer::none, Answer::none, Answer::none, Answer::closed}, 42},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        PauseWorld world;
        world.answers = test.answers;
        world.fallback = Answer::none;
        world.pause.begin(*world.controller);
        world.poll(Policy::Mode::off, 120);
        ASSERT_TRUE(world.modeRequests(1));
        for (double elapsed = 2; elapsed < test.resumesAt; elapsed += 2) world.time.advance(2);
        EXPECT_TRUE(world.pause.active) << "30 s of silence are not yet more than 30 s";
        EXPECT_EQ(world.modes(), (Modes{{"off", 120}}));
        world.time.advance(2);
        EXPECT_FALSE(world.pause.active);
        EXPECT_TRUE(world.pause.settling);
        ASSERT_TRUE(world.modeRequests(2));
        EXPECT_EQ(world.modes(), (Modes{{"off", 120}, {"enforce", 0}}));
        EXPECT_EQ(world.checks, int(test.resumesAt / 2) + 1);
    }
}

TEST(SignInPauseTest, ASecondBeginStartsAFreshWatch) {
    PauseWorld world;
    world.pause.begin(*world.controller);
    world.poll(Policy::Mode::off, 120);
    EXPECT_EQ(world.opened.size(), 1u);
    world.time.advance(1);
    world.pause.begin(*world.controller);
    EXPECT_EQ(world.changed, 2);
    world.time.settle();
    EXPECT_EQ(world.opened.size(), 2u) << "the new watch opens the page again";
    const int checks = world.checks;
    world.time.advance(1);
    EXPECT_EQ(world.checks, checks) << "the first watch stopped";
    world.time.advance(1);
    EXPECT_EQ(world.checks, checks + 1);
    ASSERT_TRUE(world.modeRequests(2));
    EXPECT_EQ(world.modes(), (Modes{{"off", 120}, {"off", 120}}));
}

// Has the application's own bridge open a page, with a text browser in the
// place of the desktop's handler of "http", and ends the process: 0 when the
// page reached that handler, 1 when not.
[[noreturn]] void openThroughTheApplicationsBridge() {
    testsupport::exitWithCheckInScratchHome("sign-in-browser", [] {
        const QUrl page("http://127.0.0.1/sign-in");
        testsupport::AppTestTime time;
        QTextBrowser browser;
        QDesktopServices::setUrlHandler("http", &browser, "setSource");
        AppBridge::shared().signInPause.openPage(page.toString().toStdString());
        const bool opened = browser.source() == page;
        QDesktopServices::unsetUrlHandler("http");
        return opened ? 0 : 1;
    });
}

// The running program's pause opens the page in the user's browser, not in a
// stand-in: checked in a process of its own, so its shared objects touch
// nothing of this one.
TEST(SignInPauseSharedTest, TheApplicationsBridgeOpensThePageInTheBrowser) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(openThroughTheApplicationsBridge(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace fenwarden
