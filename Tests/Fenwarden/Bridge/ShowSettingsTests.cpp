/*
 * Opens the settings window in different states and counts how often the block log is loaded. The
 * bridge loads it when the blocked page comes into view, whether by an opening or by a page change
 * inside the window, and not when that page is already visible. The fence totals are running sums,
 * so a call added to or dropped from one step shifts the totals after it.
 */
#include <gtest/gtest.h>

#include "BridgeFixture.h"

namespace fenwarden::testing {
namespace {

constexpr const char* blockLog = "blockLogWithLimit:reply:";

class ShowSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        world.bridge->start();
        ASSERT_TRUE(world.callsArrive(1));  // the programs asked at start
        // Starts well below 5000, so that the raised limit can be seen.
        world.bridge->model.logLimit = 100;
    }

    BridgeWorld world;
};

// Each opening asks for the programs of the secure connection, and each
// fence once more: the totals below count those with the block-log loads.

TEST_F(ShowSettingsTest, TheFirstOpeningAtBlockedRaisesTheLimitAndLoadsOnce) {
    world.bridge->showSettings(SettingsPage::blocked);
    // The first number is the calls made so far, the second those of this step: one at start, then
    // the programs and the block log.
    world.fence(1 + 2);
    EXPECT_EQ(world.windows.made, 1);
    EXPECT_EQ(world.windows.last->place, "main");
    EXPECT_EQ(world.bridge->model.logLimit.get(), 5000);
    EXPECT_EQ(world.callsOf(blockLog), 1u);
    EXPECT_TRUE(world.bridge->settingsShows(SettingsPage::blocked));
    EXPECT_EQ(world.app.fronts, 1);
    EXPECT_EQ(world.app.dockShows, 1);
}

TEST_F(ShowSettingsTest, OpeningAtTheVisiblePageLoadsNothing) {
    world.bridge->showSettings(SettingsPage::blocked);
    world.fence(1 + 2);
    world.bridge->showSettings(SettingsPage::blocked);
    // Four calls so far: one at start, two from the first opening and one from the fence. The
    // second opening adds only the programs.
    world.fence(4 + 1);
    EXPECT_EQ(world.callsOf(blockLog), 1u);
    EXPECT_EQ(world.windows.made, 1);
}

TEST_F(ShowSettingsTest, AHiddenWindowReopenedAtItsPageLoads) {
    world.bridge->showSettings(SettingsPage::blocked);
    world.fence(1 + 2);
    // The window still has its page, but a hidden window shows none, so the next opening counts as
    // a fresh view and loads again.
    world.windows.last->visible = false;
    EXPECT_FALSE(world.bridge->settingsShows(SettingsPage::blocked));
    world.bridge->showSettings(SettingsPage::blocked);
    world.fence(4 + 2);
    EXPECT_EQ(world.callsOf(blockLog), 2u);
}

// What the statistics page's feed asks before it polls.
TEST_F(ShowSettingsTest, TheWindowCountsAsVisibleOnlyWhileOnScreen) {
    EXPECT_FALSE(world.bridge->settingsWindowVisible());
    world.bridge->showSettings(SettingsPage::filter);
    world.fence(1 + 1);
    EXPECT_TRUE(world.bridge->settingsWindowVisible());
    // Being visible is not enough: the window must be exposed as well, and losing either one makes
    // the answer false.
    world.windows.last->exposed = false;
    EXPECT_FALSE(world.bridge->settingsWindowVisible()) << "covered or minimised";
    world.windows.last->exposed = true;
    world.windows.last->visible = false;
    EXPECT_FALSE(world.bridge->settingsWindowVisible());
}

TEST_F(ShowSettingsTest, TurningToBlockedInTheWindowLoadsOnce) {
    world.bridge->showSettings(SettingsPage::filter);
    world.fence(1 + 1);
    EXPECT_EQ(world.callsOf(blockLog), 0u);
    world.bridge->showSettings(SettingsPage::blocked);
    world.fence(3 + 2);
    EXPECT_EQ(world.callsOf(blockLog), 1u) << "the page change loads; the visible window adds nothing";
    // Turned in the window itself, without showSettings, so the programs are not asked for. Five
    // calls and a fence make six, and the return to the blocked page adds the seventh.
    world.windows.last->navigation().page = SettingsPage::filter;
    world.windows.last->navigation().page = SettingsPage::blocked;
    world.fence(6 + 1);
    EXPECT_EQ(world.callsOf(blockLog), 2u);
}

}  // namespace
}  // namespace fenwarden::testing
