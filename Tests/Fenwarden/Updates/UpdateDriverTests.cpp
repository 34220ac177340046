/*
 * Takes UpdateDriver through the calls an updater makes and checks the phase, the window and the
 * answers that come back. The fixture hands the driver functions that note their names or choices.
 * A test shows a step, acts as the user through the callbacks in `state` or by closing the window,
 * and compares the notes. One window serves successive steps until an answer, the updater or the
 * user closes it. A table of errors checks the texts the user gets.
 */
#include "Fenwarden/Updates/UpdateDriver.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>

#include "Fenwarden/Support/AppTestTime.h"
#include "Fenwarden/Updates/FeedUpdater.h"
#include "Fenwarden/Updates/Views/UpdateView.h"
#include "Fenwarden/Updates/Views/UpdateWindow.h"

namespace fenwarden {
namespace {

using Kind = UpdateState::Phase::Kind;

class UpdateDriverTest : public ::testing::Test {
protected:
    // An answer function of the framework that notes its name when called.
    std::function<void()> answer(std::string name) {
        // The name is captured by value, as the function is called after `answer` has returned.
        return [this, name] { calls.push_back(name); };
    }
    UserDriver::ChoiceReply choiceReply() {
        return [this](UpdateChoice choice) { choices.push_back(choice); };
    }
    bool open() const { return driver.window() != nullptr; }

    // Declared before `driver`, so it exists before the driver is made and outlives it.
    testsupport::AppTestTime time;
    UpdateDriver driver{"https://updates.example/feed.json", "1.0"};
    std::vector<std::string> calls;
    std::vector<UpdateChoice> choices;
};

TEST_F(UpdateDriverTest, EachStepOfAnUpdateAndItsAnswers) {
    std::optional<std::pair<bool, bool>> permission;
    driver.showUpdatePermissionRequest([&](bool automatic, bool profile) { permission = {automatic, profile}; });
    EXPECT_EQ(permission, (std::pair{true, false}));
    EXPECT_FALSE(open());

    driver.showUserInitiatedUpdateCheck(answer("cancel check"));
    EXPECT_EQ(driver.state.phase.get().kind, Kind::checking);
    EXPECT_TRUE(open());

    // Set by hand to show that a newly found update drops the notes of the one before.
    driver.state.notes = "old";
    driver.showUpdateFound({"1.4", "140"}, choiceReply());
    EXPECT_EQ(driver.state.phase.get().kind, Kind::found);
    EXPECT_EQ(driver.state.newVersion.get(), "1.4");
    EXPECT_EQ(driver.state.notes.get(), std::nullopt);
    // Tags are removed without putting anything in their place, so the heading and the list item
    // run together as `NewFaster`. The line break in the source stays and the spaces at the end
    // go.
    const std::string notes = "<h2>New</h2><ul><li>Faster</li></ul>\n<p>More</p>  ";
    driver.showUpdateReleaseNotes(platform::Bytes(notes.begin(), notes.end()));
    EXPECT_EQ(driver.state.notes.get(), "NewFaster\nMore");
    driver.showUpdateReleaseNotesFailedToDownload();
    EXPECT_EQ(driver.state.notes.get(), "NewFaster\nMore");

    driver.state.choose(UpdateChoice::install);
    EXPECT_EQ(choices, std::vector{UpdateChoice::install});
    EXPECT_TRUE(open()) << "the window stays for the download";

    // Starts from 5 so that the reset shows; without it a second download would begin with the
    // bytes of the first. The lengths reported afterwards are added up: 300 + 200 = 500.
    driver.state.received = 5;
    driver.showDownloadInitiated(answer("cancel download"));
    EXPECT_EQ(driver.state.phase.get().kind, Kind::downloading);
    EXPECT_EQ(driver.state.received.get(), 0u);
    driver.showDownloadDidReceiveExpectedContentLength(1000);
    driver.showDownloadDidReceiveDataOfLength(300);
    driver.showDownloadDidReceiveDataOfLength(200);
    EXPECT_EQ(driver.state.expected.get(), 1000u);
    EXPECT_EQ(driver.state.received.get(), 500u);

    driver.showDownloadDidStartExtractingUpdate();
    EXPECT_EQ(driver.state.phase.get().kind, Kind::installing);
    driver.showExtractionReceivedProgress(0.5);
    // The phase was already installing, so it is put back by hand. Otherwise the next check would
    // pass even if the call changed nothing.
    driver.state.phase = {Kind::downloading};
    driver.showReadyToInstallAndRelaunch(choiceReply());
    EXPECT_EQ(driver.state.phase.get().kind, Kind::installing);
    EXPECT_EQ(choices, (std::vector{UpdateChoice::install, UpdateChoice::install})) << "installed without asking";
    driver.state.phase = {Kind::downloading};
    driver.showInstallingUpdate(false, [] {});
    EXPECT_EQ(driver.state.phase.get().kind, Kind::installing);

    driver.showUpdateInstalledAndRelaunched(true, answer("installed"));
    EXPECT_EQ(calls, std::vector<std::string>{"installed"});
    EXPECT_FALSE(open());
    driver.showUpdateInFocus();
    EXPECT_FALSE(open()) << "no window to bring forward";
}

// Each case shows a step, answers it and compares the functions called, the choices sent and
// whether the window stays. Install is the one answer here that keeps it, for the download to
// come. Dismissing closes the window without calling the cancellation, since the updater asks for
// it and not the user.
TEST_F(UpdateDriverTest, AnswersThatCloseAndThoseThatKeepTheWindow) {
    struct Case {
        const char* name;
        std::function<void()> show;
        std::function<void()> answerIt;
        std::vector<std::string> calls;
        std::vector<UpdateChoice> choices;
        bool stays;
    };
    const std::vector<Case> cases = {
        {"cancel a check", [&] { driver.showUserInitiatedUpdateCheck(answer("cancelled")); },
         [&] { driver.state.cancel(); }, {"cancelled"}, {}, false},
        {"skip", [&] { driver.showUpdateFound({"1.4", "140"}, choiceReply()); },
         [&] { driver.state.choose(UpdateChoice::skip); }, {}, {UpdateChoice::skip}, false},
        {"later", [&] { driver.showUpdateFound({"1.4", "140"}, choiceReply()); },
         [&] { driver.state.choose(UpdateChoice::later); }, {}, {UpdateChoice::later}, false},
        {"install", [&] { driver.showUpdateFound({"1.4", "140"}, choiceReply()); },
         [&] { driver.state.choose(UpdateChoice::install); }, {}, {UpdateChoice::install}, true},
        {"up to date", [&] { driver.showUpdateNotFound(UpdateError{}, answer("ack")); },
         [&] { driver.state.acknowledge(); }, {"ack"}, {}, false},
        {"cancel a download", [&] { driver.showDownloadInitiated(answer("cancelled")); },
         [&] { driver.state.cancel(); }, {"cancelled"}, {}, false},
        {"dismissed", [&] { driver.showDownloadInitiated(answer("cancelled")); },
         [&] { driver.dismissUpdateInstallation(); }, {}, {}, false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        calls.clear();
        choices.clear();
        each.show();
        ASSERT_TRUE(open());
        each.answerIt();
        EXPECT_EQ(calls, each.calls);
        EXPECT_EQ(choices, each.choices);
        EXPECT_EQ(open(), each.stays);
        if (!each.stays) {
            EXPECT_FALSE(driver.state.acknowledge || driver.state.cancel || driver.state.choose || driver.state.allow)
                << "a close clears the callbacks";
        }
        // Closes the window that install keeps, so the next case starts without one. After the
        // other cases nothing is open, and the call has to cope with that.
        driver.closeWindow();
    }
}

TEST_F(UpdateDriverTest, FailureTexts) {
    const auto updater = [](long code, std::optional<UpdateError> underlying = std::nullopt) {
        return UpdateError::updater(code, "x", std::move(underlying));
    };
    const auto offline = UpdateError::session({"no route", platform::HTTPError::Kind::notConnected, 7});
    const auto noHost = UpdateError::session({"no host", platform::HTTPError::Kind::cannotFindHost, 6});
    const auto refused = UpdateError::session({"refused", platform::HTTPError::Kind::other, 7});
    const std::string install = "Couldn't install the update", download = "Couldn't download the update",
                      check = "Couldn't check for updates", authenticity =
                                                                "The downloaded file didn't pass the authenticity check.",
                      internet = "Check your internet connection and try again.",
                      silent = "The Fenwarden server isn't responding.";
    struct Case {
        UpdateError error;
        std::string title, text;
    };
    // The code picks the title, and 3500 goes with checking although 3000 to 3002 go with
    // installing. The download errors give the connection advice even when the cause is a refused
    // connection. For a failed check that advice needs a session error of kind notConnected, which
    // is found even two levels down, as in 1000 over 1 over `offline`. The last case has the right
    // code under another domain, so it does not count as offline.
    const std::vector<Case> cases = {
        {updater(3000), install, authenticity},
        {updater(3001), install, authenticity},
        {updater(3002), install, authenticity},
        {updater(4009), install, authenticity},
        {updater(2000, refused), download, internet},
        {updater(2001), download, internet},
        {updater(4000), install, ""},
        {updater(4500), install, ""},
        {updater(4999), install, ""},
        {updater(3500), check, silent},
        {updater(3500, offline), check, internet},
        {updater(1000, updater(1, offline)), check, internet},
        {updater(1000, noHost), check, silent},
        {updater(FeedUpdater::notSetUp), check, "This build of Fenwarden doesn't look for updates."},
        {updater(1000, refused), check, silent},
        {UpdateDriver::refusal(), check, silent},
        {UpdateError{"elsewhere", UpdateError::notConnected, "x"}, check, silent},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.error.code);
        EXPECT_EQ(UpdateDriver::failureTexts(each.error), std::pair(each.title, each.text));
    }
}

// Even with the server reported as blocked, these codes must be shown as failures. A blocked phase
// would offer to allow the server, which is no remedy for a failed installation.
TEST_F(UpdateDriverTest, ErrorsOfTheDownloadAndInstallationAreNeverTheServersBlock) {
    driver.serverBlocked = [] { return true; };
    for (long code : {4500L, 3500L}) {
        SCOPED_TRACE(code);
        calls.clear();
        driver.showUpdaterError(UpdateError::updater(code, "x"), answer("ack"));
        EXPECT_EQ(driver.state.phase.get().kind, Kind::failed);
        EXPECT_EQ(driver.state.phase.get(), UpdateState::Phase::failed(UpdateDriver::failureTexts(
                                                UpdateError::updater(code, "x")).first,
                                            UpdateDriver::failureTexts(UpdateError::updater(code, "x")).second));
        EXPECT_TRUE(driver.window()->view().showsBadge());
        driver.state.acknowledge();
        EXPECT_EQ(calls, std::vector<std::string>{"ack"});
        EXPECT_FALSE(open());
    }
}

// Allowing takes two stages: `allowServer` gets a completion function, and the new check runs when
// that is called. The test keeps the completion to look at the state in between.
TEST_F(UpdateDriverTest, ARefusalWhileBlockedOffersToAllowAndCheckAgain) {
    bool blocked = true;
    std::function<void()> allowed;
    driver.serverBlocked = [&] { return blocked; };
    driver.allowServer = [&](std::function<void()> completion) {
        calls.push_back("allow");
        allowed = std::move(completion);
    };
    driver.checkAgain = answer("check again");
    ASSERT_EQ(driver.mayPerformUpdateCheck(), UpdateDriver::refusal());
    EXPECT_EQ(driver.feedAddress(), "https://updates.example/feed.json");

    driver.showUserInitiatedUpdateCheck(answer("cancel"));
    driver.showUpdaterError(*driver.mayPerformUpdateCheck(), answer("ack"));
    EXPECT_EQ(driver.state.phase.get().kind, Kind::blocked);
    EXPECT_TRUE(open());
    // The order counts. The error is acknowledged first, so the updater can end its session, and
    // then the server is allowed. The new check waits for the completion, as an earlier one could
    // still meet the block.
    driver.state.allow();
    EXPECT_EQ(calls, (std::vector<std::string>{"ack", "allow"}));
    EXPECT_FALSE(open());
    allowed();  // the daemon has the new configuration
    EXPECT_EQ(calls, (std::vector<std::string>{"ack", "allow", "check again"}));

    // "Cancel" in the blocked phase acknowledges.
    calls.clear();
    driver.showUpdaterError(UpdateDriver::refusal(), answer("ack"));
    driver.state.acknowledge();
    EXPECT_EQ(calls, std::vector<std::string>{"ack"});
    EXPECT_FALSE(open());

    // Once the filter stopped blocking, the same refusal is a failure.
    blocked = false;
    EXPECT_FALSE(driver.mayPerformUpdateCheck());
    driver.showUpdaterError(UpdateDriver::refusal(), answer("ack"));
    EXPECT_EQ(driver.state.phase.get(),
              UpdateState::Phase::failed("Couldn't check for updates", "The Fenwarden server isn't responding."));
}

TEST_F(UpdateDriverTest, ClosingByHandAnswersByThePhase) {
    struct Case {
        const char* name;
        std::function<void()> show;
        std::vector<std::string> calls;
        std::vector<UpdateChoice> choices;
    };
    // Closing the window gives the answer that commits the user to least: cancel while checking or
    // downloading, later for a found update, and the acknowledgement for a result. While
    // installing there is nothing to answer.
    const std::vector<Case> cases = {
        {"checking", [&] { driver.showUserInitiatedUpdateCheck(answer("cancel")); }, {"cancel"}, {}},
        {"downloading", [&] { driver.showDownloadInitiated(answer("cancel")); }, {"cancel"}, {}},
        {"found", [&] { driver.showUpdateFound({"1.4", "140"}, choiceReply()); }, {}, {UpdateChoice::later}},
        {"installing",
         [&] {
             // The download hands over a cancel function first, to show that it is out of use once
             // extraction starts: closing the window must not cancel an installation under way.
             driver.showDownloadInitiated(answer("cancel"));
             driver.showDownloadDidStartExtractingUpdate();
         },
         {}, {}},
        {"up to date", [&] { driver.showUpdateNotFound({}, answer("ack")); }, {"ack"}, {}},
        {"failed", [&] { driver.showUpdaterError(UpdateError::updater(4000, "x"), answer("ack")); }, {"ack"}, {}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        calls.clear();
        choices.clear();
        each.show();
        ASSERT_TRUE(open());
        // Goes through Qt's own close handling, as the title bar's button does, so the driver has
        // to answer for the user. Its own `closeWindow`, used further down, sends no answer.
        driver.window()->close();
        EXPECT_EQ(calls, each.calls);
        EXPECT_EQ(choices, each.choices);
        EXPECT_FALSE(open());
        time.settle();
    }
    // A close made by the driver calls nothing.
    calls.clear();
    driver.showUpdateNotFound({}, answer("ack"));
    driver.closeWindow();
    EXPECT_TRUE(calls.empty());
}

TEST_F(UpdateDriverTest, OneWindowCentredWhenMade) {
    driver.showUserInitiatedUpdateCheck(answer("cancel"));
    UpdateWindow* first = driver.window();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->windowTitle(), "Fenwarden");
    EXPECT_TRUE(first->windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(first->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    const QPoint screenCentre = QGuiApplication::primaryScreen()->availableGeometry().center();
    // `QRect::center` rounds to whole pixels, so the two centres may lie a pixel apart in each
    // direction. `manhattanLength` adds both distances, which the tolerance of 2 allows for.
    auto centreOf = [](const QWidget& window) { return window.pos() + window.rect().center(); };
    EXPECT_LE((centreOf(*first) - screenCentre).manhattanLength(), 2);
    const QPoint centred = first->pos();
    // Moved as a user might do, so the next step shows whether the window is kept and left in
    // place. Centring at each step would undo the user's move.
    first->move(centred + QPoint(30, 30));
    driver.showUpdateNotFound({}, answer("ack"));
    EXPECT_EQ(driver.window(), first);
    EXPECT_EQ(first->pos(), centred + QPoint(30, 30)) << "not centred again";
    driver.showUpdateInFocus();
    EXPECT_EQ(driver.window(), first);

    driver.closeWindow();
    time.settle();
    // After a close the next step makes a new window, which is centred afresh and not put where
    // the old one had been moved.
    driver.showUpdateNotFound({}, answer("ack"));
    ASSERT_TRUE(driver.window());
    EXPECT_LE((centreOf(*driver.window()) - screenCentre).manhattanLength(), 2);
}

}  // namespace
}  // namespace fenwarden
