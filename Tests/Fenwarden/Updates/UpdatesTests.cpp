/*
 * Checks the update service in three settings: alone over a recording fake framework, behind the
 * bridge, and as the application's own services use it. The fake notes the order of the calls that
 * matter and lets a test choose the start error and the progress. The last setting works on the
 * shared instances, so it runs in a child process with a scratch home and reports through its exit
 * code.
 */
#include <gtest/gtest.h>

// Before Qt's headers, whose "emit" keyword the logger's member would meet.
#include "Fenwarden/Bridge/AppBridge.h"
#include "Fenwarden/Bridge/BridgeFixture.h"
#include "Fenwarden/App/AppServices.h"
#include "Fenwarden/Support/AppTestTime.h"
#include "Fenwarden/Support/ScratchHome.h"
#include "Fenwarden/SupportReport/SupportAndUpdates.h"
#include "Fenwarden/Updates/FeedUpdater.h"
#include "Fenwarden/Updates/Updates.h"
#include "Platform/Logging/LogCapture.h"
#include "Platform/Observation/Signal.h"

#include <QMenu>

namespace fenwarden {
namespace {

// The updater as `Updates` drives it, recording what it is asked.
class FakeFramework final : public UpdateFramework {
public:
    std::vector<std::string> asked;
    std::optional<UpdateError> startError;
    bool automatic = true;
    bool inProgress = false;
    platform::Signal<bool> progress;

    std::optional<std::string> clearFeedAddressInUserDefaults() override {
        asked.push_back("clear");
        return std::nullopt;
    }
    std::optional<UpdateError> start() override {
        asked.push_back("start");
        return startError;
    }
    bool sessionInProgress() const override { return inProgress; }
    // Reports the current value at once and later ones through the signal. The direct call has to
    // come before the move, which leaves the handler unspecified. Sending on progress doesn't
    // change inProgress; a test sets the two separately.
    platform::Subscription observeSessionInProgress(std::function<void(bool)> handler) override {
        handler(inProgress);
        return progress.observe(std::move(handler));
    }
    void checkForUpdates() override { asked.push_back("check"); }
    bool automaticallyChecksForUpdates() const override { return automatic; }
    void setAutomaticallyChecksForUpdates(bool on) override { automatic = on; }
};

class UpdatesTest : public ::testing::Test {
protected:
    // The factory reads framework and writes madeWith, both constructed after updates, so it must
    // not run while updates is being constructed. It is called later, when a test needs the
    // updater.
    Updates updates{"https://updates.example/feed.json", "1.0",
                    [this](UserDriver& driver, UpdaterDelegate& delegate) {
                        madeWith = {&driver, &delegate};
                        return framework;
                    }};
    std::shared_ptr<FakeFramework> framework = std::make_shared<FakeFramework>();
    std::pair<UserDriver*, UpdaterDelegate*> madeWith{};
};

TEST_F(UpdatesTest, StartClearsTheStoredFeedAddressThenStartsTheDriversUpdater) {
    updates.start();
    EXPECT_EQ(framework->asked, (std::vector<std::string>{"clear", "start"}));
    EXPECT_EQ(madeWith.first, &updates.driver);
    EXPECT_EQ(madeWith.second, &updates.driver);
    EXPECT_EQ(&updates.updater(), framework.get()) << "made once";

    platform::LogCapture logs;
    // The same fake is still in use, so changing its startError is enough to make the second start
    // fail. The failure ends up in the log and start returns normally.
    framework->startError = UpdateError::updater(FeedUpdater::notSetUp, "no update feed is set");
    updates.start();
    EXPECT_TRUE(logs.contains("Fenwarden: the updater didn't start: no update feed is set"));
}

TEST_F(UpdatesTest, TheServiceMembersAreTheUpdatersAndTheCallbacksTheDrivers) {
    updates.checkForUpdates();
    EXPECT_EQ(framework->asked, std::vector<std::string>{"check"});
    EXPECT_TRUE(updates.automaticChecks());
    updates.setAutomaticChecks(false);
    EXPECT_FALSE(framework->automatic);
    framework->inProgress = true;
    EXPECT_TRUE(updates.checkInProgress());
    std::vector<bool> seen;
    auto observation = updates.observeCheckInProgress([&](bool on) { seen.push_back(on); });
    framework->progress.send(false);
    // The true comes from the fake's direct call when observing begins, the false from the send.
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));

    int checks = 0;
    updates.setCallbacks({.report = {},
                          .serverBlocked = [] { return true; },
                          .allowServer = [](std::function<void()> then) { then(); },
                          .checkAgain = [&] { ++checks; }});
    EXPECT_TRUE(updates.driver.serverBlocked());
    // The allowServer callback runs its argument at once, so passing checkAgain raises the count
    // to 1 before the call returns.
    updates.driver.allowServer(updates.driver.checkAgain);
    EXPECT_EQ(checks, 1);
}

TEST_F(UpdatesTest, BothMenusCheckThroughTheBridgeWhichWaitsForARunningUpdate) {
    testing::BridgeWorld world;
    world.bridge->start();
    world.updates.setInProgress(true);
    // Both requests arrive while an update is running, so neither may reach the service yet.
    // Ending the run and settling lets the waiting check through.
    world.bridge->performMenuAction(StatusMenuTarget::Selector::checkForUpdates, {});
    world.bridge->checkUpdatesAgain();
    EXPECT_EQ(world.updates.checks, 0);
    world.updates.setInProgress(false);
    world.time.settle();
    EXPECT_EQ(world.updates.checks, 1) << "asking twice while waiting still gives one check";
}

// The application's own services reach the real updater: the main menu's
// check goes through the bridge to it and, while its run is shown, waits
// for it to end. Ends the process with 0 when all of it holds.
[[noreturn]] void checkTheApplicationsUpdater() {
    testsupport::exitWithCheckInScratchHome("updates", [] {
        testsupport::AppTestTime time;
        QMenu menu;
        SharedAppServices services(menu);
        // The result is collected in a flag because a failed expectation in the child would not
        // change its exit code.
        bool good = dynamic_cast<SupportAndUpdates*>(&AppBridge::shared().updates()) != nullptr &&
                    dynamic_cast<FeedUpdater*>(&Updates::shared().updater()) != nullptr;
        // This build has no feed, so the user's check fails at once and
        // shows it; the run lasts until the failure is acknowledged.
        services.checkForUpdates();
        time.settle();
        UpdateDriver& driver = Updates::shared().driver;
        good = good && driver.state.phase.get().kind == UpdateState::Phase::Kind::failed && driver.window();
        good = good && Updates::shared().checkInProgress();
        // Asked while the first run is still shown, this check has to wait; it takes effect after
        // the acknowledgement below.
        services.checkForUpdates();
        time.settle();
        // Calls a copy, so the function object outlives the call even if ending the run replaces
        // the callback in the state. The window goes at once, and the waiting check opens it again
        // after the settle.
        if (auto acknowledge = driver.state.acknowledge) acknowledge();
        good = good && !driver.window();
        time.settle();
        good = good && driver.window() && Updates::shared().checkInProgress();
        return good ? 0 : 1;
    });
}

TEST(UpdatesSharedTest, TheApplicationsMenusReachTheRealUpdater) {
    // The threadsafe style starts the test binary again for the child instead of continuing from a
    // fork, so Qt and the shared instances begin fresh there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(checkTheApplicationsUpdater(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace fenwarden
