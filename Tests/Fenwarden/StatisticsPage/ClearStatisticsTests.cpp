/*
 * Runs the statistics page over a started fake world to check its two dealings with the daemon:
 * clearing the records and asking for new ones. A click on the clear button only puts up an alert;
 * the alert's answer decides whether a call is sent, and the daemon's reply decides whether the
 * model, and with it the page, is emptied. Requests for traffic come from a timed feed, so those
 * tests move the clock on by ticks.
 */
#include <gtest/gtest.h>

#include <QPushButton>

#include "Fenwarden/Bridge/BridgeFixture.h"
#include "Fenwarden/StatisticsPage/StatisticsFeed.h"
#include "Fenwarden/StatisticsPage/Views/StatisticsPage.h"

namespace fenwarden::testing {
namespace {

// The page over the bridge's model, with a day of traffic recorded.
class ClearStatisticsTest : public ::testing::Test {
protected:
    void SetUp() override {
        UIModel& model = world.bridge->model;
        // The page knows only the model, so its button reaches the bridge through the model's
        // actions.
        model.actions = std::static_pointer_cast<UIActions>(world.bridge);
        model.trafficStatistics = true;
        TrafficReport::Day day;
        day.day = "2026-12-16";
        day.secure = 5000;
        // One recorded day gives the clear button something to clear; without records it is
        // disabled.
        model.traffic = {day};
        page = std::make_unique<StatisticsPage>(model, navigation);
        page->show();
        world.time.settle();
    }

    void TearDown() override {
        // The page goes first, while the model it watches still exists, and the settling then runs
        // whatever its end left waiting.
        page.reset();
        world.time.settle();
    }

    BridgeWorld world;
    SettingsNavigation navigation{SettingsPage::statistics};
    std::unique_ptr<StatisticsPage> page;
};

TEST_F(ClearStatisticsTest, AsksFirstAndCancelSendsNothing) {
    ASSERT_TRUE(page->clearButton().isEnabled());
    page->clearButton().click();
    ASSERT_EQ(world.alerts.shown().size(), 1u);
    EXPECT_EQ(world.alerts.shown().front(), world.bridge->makeClearTrafficAlert());
    // Response 1 is the alert's cancel button; response 0, used in the next test, confirms.
    ASSERT_TRUE(world.alerts.answer(Alert::response(1)));
    // The count of zero means something only once a call already under way would have arrived.
    world.fence();
    EXPECT_EQ(world.callsOf("clearTrafficWithReply:"), 0u);
    EXPECT_FALSE(world.bridge->model.traffic.get().empty());
    EXPECT_TRUE(page->clearButton().isEnabled());
}

TEST_F(ClearStatisticsTest, ClearSendsTheCallAndOnlyTheDaemonsYesEmptiesThePage) {
    constexpr const char* clearCall = "clearTrafficWithReply:";
    // The daemon refuses the first time. The page must not empty itself on the click alone, or it
    // would hide records that still exist.
    world.daemon.script(clearCall, {false});
    page->clearButton().click();
    ASSERT_TRUE(world.alerts.answer(Alert::response(0)));
    ASSERT_TRUE(world.time.settleUntil([&] { return world.callsOf(clearCall) == 1; }));
    world.fence();
    EXPECT_FALSE(world.bridge->model.traffic.get().empty()) << "the daemon kept its records";
    EXPECT_TRUE(page->clearButton().isEnabled());

    world.daemon.script(clearCall, {true});
    // After the refusal the button works again and asks again; the second call brings the count to
    // 2.
    page->clearButton().click();
    ASSERT_TRUE(world.alerts.answer(Alert::response(0)));
    ASSERT_TRUE(world.time.settleUntil([&] { return world.bridge->model.traffic.get().empty(); }));
    EXPECT_EQ(world.callsOf(clearCall), 2u);
    world.time.settle();
    EXPECT_FALSE(page->clearButton().isEnabled());
}

// The page asks only while the settings window is on screen: a covered or
// minimised window holds the feed back until it shows again.
TEST_F(ClearStatisticsTest, AsksForTrafficOnlyWhileTheWindowIsOnScreen) {
    constexpr const char* trafficCall = "trafficWithDays:reply:";
    // Moves the clock by exactly one interval of the feed, giving it one chance to ask.
    const auto nextTick = [&] { world.time.advance(StatisticsFeed::tickSeconds); };
    nextTick();
    world.fence();
    EXPECT_EQ(world.callsOf(trafficCall), 0u) << "no settings window yet";

    world.bridge->showSettings(SettingsPage::statistics);
    nextTick();
    ASSERT_TRUE(world.time.settleUntil([&] { return world.callsOf(trafficCall) == 1; }));

    world.windows.last->exposed = false;
    // Two ticks pass while the window is covered, and the count stays where it was.
    nextTick();
    nextTick();
    world.fence();
    EXPECT_EQ(world.callsOf(trafficCall), 1u) << "covered";

    world.windows.last->exposed = true;
    nextTick();
    // The count goes to 2 and not to 4: ticks missed while covered are not made up for later.
    ASSERT_TRUE(world.time.settleUntil([&] { return world.callsOf(trafficCall) == 2; }));
}

}  // namespace
}  // namespace fenwarden::testing
