/*
 * Checks the closing step of the setup and the switches that go with it. The text and the pause
 * depend on a completion state worked out from the controller's last filter status, while the
 * switches are written to the bridge's model and pass from there to the settings, the stored
 * defaults and the login item. Changes to the settings are announced after a delay, so the tests
 * move the clock to see when that happens.
 */
#include <gtest/gtest.h>

#include "Fenwarden/Setup/SetupWorld.h"

namespace fenwarden::testing {
namespace {

using Completion = fenwarden::SetupState::Completion;

class CompletionTest : public ::testing::Test {
protected:
    // Declared before the state, which is made from it: members are built in this order and
    // destroyed in reverse.
    SetupWorld world;
    std::shared_ptr<fenwarden::SetupState> state = world.open();
};

TEST_F(CompletionTest, StateFromTheLastStatus) {
    // An empty optional stands for a field the daemon did not report, which differs from a
    // reported false.
    const auto status = [](std::optional<bool> yielded, std::optional<bool> armed) {
        FilterStatus made;
        made.yieldedToTamsel = yielded;
        made.armed = armed;
        return std::optional<FilterStatus>(made);
    };
    // Only an explicit false for armed means waiting; a missing status or field still counts as
    // working. Yielding is decided first, so yielded with armed false gives yielded, not waiting.
    const struct {
        std::string label;
        std::optional<FilterStatus> status;
        Completion state;
    } rows[] = {
        {"no status yet", std::nullopt, Completion::working},
        {"armed", status(false, true), Completion::working},
        {"armed not reported", status(std::nullopt, std::nullopt), Completion::working},
        {"not armed", status(false, false), Completion::waiting},
        {"yielded wins over not armed", status(true, false), Completion::yielded},
        {"yielded", status(true, true), Completion::yielded},
    };
    for (const auto& row : rows) {
        world.controller->status = row.status;
        EXPECT_EQ(state->completion(), row.state) << row.label;
    }
    EXPECT_FALSE(fenwarden::SetupState::paused(Completion::working));
    EXPECT_TRUE(fenwarden::SetupState::paused(Completion::waiting));
    EXPECT_TRUE(fenwarden::SetupState::paused(Completion::yielded));
    EXPECT_EQ(fenwarden::SetupState::completionText(Completion::yielded),
              "For the filter to work, remove Fenwarden Tamsel. Once the window is closed, Fenwarden keeps working "
              "in the background.");
}

TEST_F(CompletionTest, ChooseConnectionShowsTheConnectionPageAndContinueComesBack) {
    state->step = 9;
    state->chooseConnection();
    EXPECT_EQ(state->step.get(), 4);
    EXPECT_EQ(state->currentPage(), SetupPage::connection);
    // Five presses go 4, 5, 6, 7, 8, 9. They stop on the last step, where one more would finish
    // the setup.
    for (int press = 0; press < 5; ++press) state->goForward();
    EXPECT_EQ(state->step.get(), 9);
    EXPECT_EQ(world.finishes, 0);
}

// Addresses are enabled only while traffic statistics are on, but turning those off leaves the
// address switch's own value alone, so it takes effect again when they return.
TEST_F(CompletionTest, AddressesFollowTrafficStatisticsAndKeepTheirValue) {
    UIModel& model = world.bridge->model;
    model.trafficStatistics = true;
    model.addressStatistics = true;
    EXPECT_TRUE(state->addressesEnabled());
    model.trafficStatistics = false;
    EXPECT_FALSE(state->addressesEnabled());
    EXPECT_TRUE(model.addressStatistics.get());
    model.trafficStatistics = true;
    EXPECT_TRUE(state->addressesEnabled());
    EXPECT_TRUE(world.settings->addressStatistics.get());
}

TEST_F(CompletionTest, AStatisticsSwitchFlippedBackIsSentOnceAndStoredAsBefore) {
    UIModel& model = world.bridge->model;
    int sent = 0;
    world.settings->onChange = [&] { ++sent; };
    model.trafficStatistics = true;
    // The second flip restarts the delay of 0.8 s. Without that, the first change would be sent
    // 0.3 s after the flip; instead nothing has gone at 0.7 s, and the remaining 0.1 s brings the
    // single send.
    world.time.advance(0.5);
    model.trafficStatistics = false;
    world.time.advance(0.7);
    EXPECT_EQ(sent, 0);
    world.time.advance(0.1);
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(platform::defaults::readBool(world.userDefaults.persisted(), "trafficStatistics"), false);
    EXPECT_FALSE(world.settings->trafficStatistics.get());
}

TEST_F(CompletionTest, AFailedLoginRegistrationLeavesOpenAtLoginOff) {
    UIModel& model = world.bridge->model;
    model.openAtLogin = false;
    // The switch is settled at off first, so that turning it on below is a real change that
    // reaches the refusing login item.
    world.time.settle();
    world.loginItem.refuses = true;
    model.openAtLogin = true;
    world.time.settle();
    EXPECT_FALSE(model.openAtLogin.get());
}

}  // namespace
}  // namespace fenwarden::testing
