/*
 * Walks through the nine steps of the setup and its end. Each move, whether by button or by a jump
 * set in the model, goes through the state's step, which is stored so that a later window can
 * resume there. A periodic tick refreshes the program list while the connection page is visible.
 * Done on the last step calls the finish function; in a window made by the bridge this stores the
 * completion, releases the window and, without a tray, opens the settings.
 */
#include <gtest/gtest.h>

#include "Fenwarden/Setup/SetupWorld.h"

namespace fenwarden::testing {
namespace {

class SetupFlowTest : public ::testing::Test {
protected:
    SetupWorld world;
};

TEST_F(SetupFlowTest, EachStepsButtons) {
    // The first and last steps have no Back, and only step 6 offers Skip. Continue is enabled
    // everywhere but on step 2, which waits for the filter.
    const struct {
        int64_t step;
        std::string title;
        bool back;
        bool skip;
    } rows[] = {
        {1, "Start Setup", false, false}, {2, "Continue", true, false}, {3, "Continue", true, false},
        {4, "Continue", true, false},     {5, "Continue", true, false}, {6, "Continue", true, true},
        {7, "Continue", true, false},     {8, "Continue", true, false}, {9, "Done", false, false},
    };
    auto state = world.open();
    EXPECT_EQ(state->step.get(), 1) << "a fresh installation starts at the welcome page";
    for (const auto& row : rows) {
        state->step = row.step;
        EXPECT_EQ(state->mainTitle(), row.title) << row.step;
        EXPECT_EQ(state->showsBack(), row.back) << row.step;
        EXPECT_EQ(state->showsSkip(), row.skip) << row.step;
        EXPECT_EQ(state->canContinue(), row.step != 2) << row.step << ": the filter is not installed yet";
    }
    state->step = 2;
    world.ready();
    EXPECT_TRUE(state->canContinue());
    state->skip();
    state->step = 6;
    state->skip();
    EXPECT_EQ(state->step.get(), 7);
}

TEST_F(SetupFlowTest, EveryChangeIsStoredAndANewWindowResumesThere) {
    auto state = world.open();
    state->goForward();
    EXPECT_EQ(world.storedStep(), 2);
    state->step = 5;
    state->goForward();
    EXPECT_EQ(world.storedStep(), 6);
    state->skip();
    EXPECT_EQ(world.storedStep(), 7);
    // Two steps back from 7 reach 5, so the stored number follows backward moves too and is not
    // the furthest step reached.
    state->goBack();
    state->goBack();
    EXPECT_EQ(world.storedStep(), 5);
    // The first state is gone before the second is made, so the 5 can come only from the stored
    // value.
    state.reset();
    EXPECT_EQ(world.open()->step.get(), 5);
}

TEST_F(SetupFlowTest, TheApplicationsJumpIsTakenAndCleared) {
    auto state = world.open();
    const struct {
        // A jump outside the steps is brought to the nearest end: 12 becomes 9 and -5 becomes 1.
        // The limited number is also the one stored.
        int64_t asked;
        int64_t shown;
    } rows[] = {{4, 4}, {3, 3}, {12, 9}, {-5, 1}};
    for (const auto& row : rows) {
        world.bridge->model.setupJump = row.asked;
        EXPECT_EQ(state->step.get(), row.shown) << row.asked;
        EXPECT_FALSE(world.bridge->model.setupJump.get().has_value()) << row.asked;
        EXPECT_EQ(world.storedStep(), row.shown) << row.asked;
    }
}

TEST_F(SetupFlowTest, TheTickRefreshesTheProgramsOnlyOnTheConnectionPageWhileVisible) {
    auto state = world.open();
    state->startTick();
    const struct {
        int64_t step;
        bool visible;
        size_t asked;
    } rows[] = {{3, true, 0}, {4, false, 0}, {4, true, 1}, {5, true, 0}};
    // Running total of daemon calls expected before each fence. The fence makes one call of its
    // own, hence the increment after it.
    size_t total = world.daemon.calls().size();
    for (const auto& row : rows) {
        state->step = row.step;
        world.host.visible = row.visible;
        const size_t before = world.callsOf("secureConnectionAppsWithReply:");
        world.time.advance(2.0);
        total += row.asked;
        world.fence(total);
        ++total;
        // The added 1 is the fence's own request for the programs. On the visible connection page
        // the tick adds another, so that row expects two more than before and the others one.
        EXPECT_EQ(world.callsOf("secureConnectionAppsWithReply:"), before + row.asked + 1) << row.step;
    }
    // With the state gone its tick must stop: two more seconds may add no call to the total.
    state.reset();
    world.time.advance(2.0);
    world.fence(total);
}

TEST_F(SetupFlowTest, DoneOnTheLastStepFinishesAndTheBridgeStoresIt) {
    auto state = world.open();
    state->step = 9;
    state->goForward();
    EXPECT_EQ(world.finishes, 1);
    EXPECT_EQ(state->step.get(), 9);

    // From here the bridge makes the window, so its own finish function runs instead of the one
    // counted in world.finishes.
    world.bridge->showSetup();
    ASSERT_EQ(world.setupWindows.made, 1);
    FakeSetupWindow& window = *world.setupWindows.last;
    world.bridge->showSetup();
    EXPECT_EQ(world.setupWindows.made, 1) << "one window while the setup lasts";
    EXPECT_EQ(window.shows, 2);
    EXPECT_EQ(world.app.fronts, 2);
    const int changes = world.stateChanges;
    const auto finish = window.finish;  // the window goes while it runs
    finish();
    EXPECT_EQ(platform::defaults::readBool(world.userDefaults.persisted(), "setupDone"), true);
    EXPECT_EQ(world.bridge->setupWindow, nullptr);
    EXPECT_EQ(world.stateChanges, changes + 1);
    // The finished window was released, so asking again makes a second one instead of showing the
    // first.
    world.bridge->showSetup();
    EXPECT_EQ(world.setupWindows.made, 2);
}

TEST_F(SetupFlowTest, DoneOpensTheSettingsOnlyWhereNoTrayLeadsToThem) {
    for (const bool tray : {true, false}) {
        world.app.tray = tray;
        const int made = world.windows.made;
        world.bridge->showSetup();
        // Copied out of the window because finishing releases it. The release also gives the next
        // pass a new setup window.
        const auto finish = world.setupWindows.last->finish;
        finish();
        if (tray) {
            EXPECT_EQ(world.windows.made, made) << "the status item leads to the settings";
            continue;
        }
        // Asserted because the next checks read through the pointer.
        ASSERT_NE(world.windows.last, nullptr) << "without a tray nothing would be left on screen";
        EXPECT_TRUE(world.windows.last->visible);
        EXPECT_EQ(world.windows.last->pages.page.get(), SettingsPage::filter);
    }
}

}  // namespace
}  // namespace fenwarden::testing
