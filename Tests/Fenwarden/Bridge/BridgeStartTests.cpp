/*
 * Checks how a started bridge keeps its model, the settings store and the fake services in step. A
 * test prepares its world, starts the bridge and settles the world's time, so that work put off to
 * a later turn has run before the result is read. Effects expected at once are checked before
 * settling, deferred ones after it. Counters are read as differences or from a known start, since
 * starting the bridge may itself cause changes.
 */
#include <gtest/gtest.h>

#include "BridgeFixture.h"

namespace fenwarden::testing {
namespace {

using Switch = platform::Published<bool> UIModel::*;
using Stored = platform::Published<bool> FilterSettings::*;

// Each row pairs a switch of the model with its value in the store through pointers to members, so
// one body serves all the pairs.
TEST(BridgeStartTest, ASwitchReachesTheStoreOnlyWhenItDiffers) {
    const struct {
        const char* name;
        Switch shown;
        Stored stored;
    } rows[] = {
        {"checkLookups", &UIModel::checkLookups, &FilterSettings::checkLookups},
        {"allowServer", &UIModel::allowServer, &FilterSettings::allowServer},
        {"checkRoutes", &UIModel::checkRoutes, &FilterSettings::checkRoutes},
        {"splitRoutes", &UIModel::splitRoutes, &FilterSettings::splitRoutes},
        {"trafficStatistics", &UIModel::trafficStatistics, &FilterSettings::trafficStatistics},
        {"addressStatistics", &UIModel::addressStatistics, &FilterSettings::addressStatistics},
    };
    // A new world for each row keeps one switch's changes out of the next row's count.
    for (const auto& row : rows) {
        BridgeWorld world;
        world.bridge->start();
        world.time.settle();
        auto& shown = world.bridge->model.*row.shown;
        auto& stored = *world.settings.*row.stored;
        const bool before = stored.get();
        int stores = 0;
        // Counts the store's announcements, and begins only after the start has settled, so that
        // loading is not counted.
        auto counting = world.settings->objectWillChange().observe([&] { ++stores; });

        // Nothing settles between this and the checks: the switch has to reach the store within
        // the assignment.
        shown = !before;
        EXPECT_EQ(stored.get(), !before) << row.name;
        EXPECT_EQ(stores, 1) << row.name;

        // The store changes by itself; the model then takes the same value.
        stored = before;
        // The count goes from 1 to 2 with the store's own change above and must stay at 2 here,
        // because the model's value now equals the stored one.
        shown = before;
        EXPECT_EQ(stores, 2) << row.name << ": an equal value is stored again";
        world.time.settle();
        EXPECT_EQ(shown.get(), before) << row.name;
    }
}

// The first change marks a load as due and the others join it, so ten additions give one state
// change. The flag is down again once the load has run, ready for the next burst.
TEST(BridgeStartTest, ABurstOfSettingsChangesReloadsOnceOnTheNextTurn) {
    BridgeWorld world;
    world.bridge->start();
    world.time.settle();
    const int before = world.stateChanges;
    for (int i = 0; i < 10; ++i) world.settings->add("site" + std::to_string(i) + ".example", false);
    EXPECT_TRUE(world.bridge->loadDue);
    EXPECT_EQ(world.stateChanges, before) << "nothing before the next turn";
    world.time.settle();
    EXPECT_EQ(world.stateChanges, before + 1);
    EXPECT_FALSE(world.bridge->loadDue);
    // Stops the test on a wrong size, since back() on an empty list is undefined. The last entry
    // shows that the order of adding is kept.
    ASSERT_EQ(world.bridge->model.entries.get().size(), 10u);
    EXPECT_EQ(world.bridge->model.entries.get().back().value, "site9.example");
}

TEST(BridgeStartTest, AListModeChangeForgetsUndoAndRemovesSharedNotices) {
    BridgeWorld world;
    world.notifications.shown = {{"shared-a.example"}, {"program-x"}, {"shared-b.example"}};
    world.bridge->start();
    world.time.settle();

    // Assigns the mode it already has, so the checks below show that an assignment alone is not
    // taken for a change.
    world.settings->listMode = world.settings->listMode.get();
    world.time.settle();
    EXPECT_EQ(world.undo.forgets, 0) << "the same mode is no change";
    EXPECT_EQ(world.notifications.deliveredIdentifiers().size(), 3u);

    world.settings->switchListMode(Policy::ListMode::blocklist);
    world.time.settle();
    EXPECT_EQ(world.undo.forgets, 1);
    // The two shared notices go and the program's stays, so the removal is selective.
    EXPECT_EQ(world.notifications.deliveredIdentifiers(), std::vector<std::string>{"program-x"});
}

TEST(BridgeStartTest, PermissionDeniedLaterTurnsTheSwitchOffAtActivation) {
    BridgeWorld world;
    // Stored before the start, so the bridge comes up with the switch on.
    world.userDefaults.set("notifications", true);
    world.bridge->start();
    world.time.settle();
    ASSERT_TRUE(world.bridge->model.showNotifications.get());

    world.notifications.authorization = NotificationAuthorization::denied;
    // The new answer is noticed when the application becomes active; the bridge must then correct
    // the stored value as well as the switch, or the next start would read it as on.
    world.app.becomeActive();
    world.time.settle();
    EXPECT_FALSE(world.bridge->model.showNotifications.get());
    EXPECT_EQ(platform::defaults::readBool(world.userDefaults.persisted(), "notifications"), false);
}

TEST(BridgeStartTest, WithoutANotificationServiceTheSwitchGoesBackOff) {
    BridgeWorld world;
    world.notifications.authorization = NotificationAuthorization::denied;
    world.bridge->start();
    world.time.settle();
    EXPECT_FALSE(world.bridge->model.showNotifications.get()) << "off when nothing is stored";

    // Turning the switch on meets the denial while time settles. The switch, the stored value and
    // the last update to the IP checker must then all say off.
    world.bridge->model.showNotifications = true;
    world.time.settle();
    EXPECT_FALSE(world.bridge->model.showNotifications.get());
    EXPECT_EQ(platform::defaults::readBool(world.userDefaults.persisted(), "notifications"), false);
    EXPECT_EQ(world.ipChecker.problemUpdates.back().notifications, false);
}

TEST(BridgeStartTest, TurningNotificationsOnAnnouncesWhatWasHeldBack) {
    BridgeWorld world;
    world.bridge->start();
    world.time.settle();
    const int before = world.stateChanges;
    world.bridge->model.showNotifications = true;
    world.time.settle();
    EXPECT_TRUE(world.bridge->model.showNotifications.get());
    EXPECT_EQ(world.ipChecker.problemUpdates.back().notifications, true);
    // One state change for the whole step, counted from after the start.
    EXPECT_EQ(world.stateChanges, before + 1);
}

TEST(BridgeStartTest, CallbacksHoldTheBridgeWeakly) {
    BridgeWorld world;
    world.bridge->start();
    world.time.settle();
    // The world holds the bridge's shared pointer. Once that is reset, a callback that had
    // captured a shared pointer of its own would keep the weak one from expiring.
    const std::weak_ptr<AppBridge> weak = world.bridge;
    world.bridge.reset();
    EXPECT_TRUE(weak.expired()) << "nothing it installed keeps it alive";
    // The fakes still hold the installed callbacks, so they can be called with the bridge gone;
    // they must answer with an empty report and false.
    EXPECT_EQ(world.updates.callbacks.report(true), "{}");
    EXPECT_FALSE(world.updates.callbacks.serverBlocked());
    world.notificationActions.callbacks.showList();  // does nothing
    // The store outlives the bridge, so a change to it and the turn after must not reach the
    // destroyed object.
    world.settings->add("late.example", false);
    world.time.settle();
}

TEST(BridgeStartTest, TheServerAllowanceStoresSendsAndCompletes) {
    BridgeWorld world;
    // Switched off before the start, so that the callback has something to change.
    world.settings->setAllowServer(false);
    world.bridge->start();
    world.time.settle();
    world.controller->setup = FilterController::Setup::ready();
    bool done = false;
    world.updates.callbacks.allowServer([&] { done = true; });
    EXPECT_TRUE(world.settings->allowServer.get());
    EXPECT_TRUE(world.bridge->model.allowServer.get());
    // Store and model have changed by the time the callback returns, but its completion comes
    // later and has to be waited for.
    EXPECT_TRUE(world.time.settleUntil([&] { return done; }));
    // The total runs from the making of the world, so a configuration sent earlier would also show
    // here.
    EXPECT_EQ(world.callsOf("setConfiguration:reply:"), 1u);
}

TEST(BridgeStartTest, ACheckAgainWaitsForTheRunInProgress) {
    BridgeWorld world;
    world.bridge->start();
    // Set directly, as a run already under way when the request arrives.
    world.updates.inProgress = true;
    world.updates.callbacks.checkAgain();
    world.time.settle();
    EXPECT_EQ(world.updates.checks, 0);
    // The end of the run releases the waiting request, which takes the count from 0 to 1.
    world.updates.setInProgress(false);
    world.time.settle();
    EXPECT_EQ(world.updates.checks, 1);
    // A second end finds no request waiting, so the count stays at 1.
    world.updates.setInProgress(false);
    world.time.settle();
    EXPECT_EQ(world.updates.checks, 1) << "once";
}

}  // namespace
}  // namespace fenwarden::testing
