/*
 * Follows the settings of the sibling edition from the daemon's answer into the setup. Continue on
 * step 2 asks the daemon, lookingForTamsel stays true while the question is open, and a usable
 * answer holds the setup on step 2 with the transfer view, while no answer or a useless one leads
 * on to step 3. The tests choose what the daemon replies, or hold its answer back and release it
 * later, and move a controlled clock to reach the five-second time-out. The last two tests turn to
 * settings from a backup file and to when the import sheet may appear for them.
 */
#include <gtest/gtest.h>

#include "Fenwarden/Setup/SetupWorld.h"

namespace fenwarden::testing {
namespace {

using Mode = Policy::ListMode;
using Row = fenwarden::SetupState::TransferRow;

// The twelve entries and the false switch come back in the checks: 12 addresses in the answer and
// in the settings after a transfer, and checkLookups turned off.
const std::string twelveLines = tamselJSON(Mode::allowlist, 12, false);

class CarryOverTest : public ::testing::Test {
protected:
    // The install step with the filter ready.
    std::shared_ptr<fenwarden::SetupState> atInstall() {
        // Continue on the install step needs a ready filter, so this comes before the tests press
        // it. The step is set directly because a new state may resume at a stored step instead.
        world.ready();
        auto made = world.open();
        made->step = 2;
        return made;
    }

    // Presses Continue on the install step and waits until the question ends.
    void ask(fenwarden::SetupState& state) {
        // An ASSERT in a helper returns from the helper alone: if the question never ends, the
        // failure is recorded here and the calling test still runs on.
        state.goForward();
        ASSERT_TRUE(world.time.settleUntil([&] { return !state.lookingForTamsel.get(); }));
    }

    SetupWorld world;
};

// The last row is well-formed but has no list mode and no entries. A lone query switch is not
// worth a transfer view, so it counts as nothing found, just like an unreadable reply.
TEST_F(CarryOverTest, NothingToCarryOverGoesStraightOn) {
    const struct {
        std::string label;
        std::string reply;
    } rows[] = {
        {"no sibling edition", ""},
        {"garbage", "{not json"},
        {"the wrong shape", "[1,2]"},
        {"only its DNS query switch", tamselJSON(std::nullopt, 0, false)},
    };
    // The world is shared by the rows, so the step stored by one pass, 3, is still there for the
    // next; atInstall puts each new state back on step 2.
    for (const auto& row : rows) {
        world.reportTamsel(row.reply);
        auto state = atInstall();
        ask(*state);
        EXPECT_EQ(state->step.get(), 3) << row.label;
        EXPECT_FALSE(state->tamsel.get().has_value()) << row.label;
        EXPECT_FALSE(state->showsTransfer()) << row.label;
    }
}

TEST_F(CarryOverTest, TheRowsOfATransfer) {
    // The arguments are mode, white list, black list, query switch and number of programs. With 0
    // programs their row is left out, giving three rows; with 3 programs it stands between the
    // list and the query switch, giving four.
    EXPECT_EQ(fenwarden::SetupState::transferRows({Mode::allowlist, std::vector<std::string>(12, "a.example"), {}, false, 0}),
              (std::vector<Row>{{"arrow.triangle.branch", "Mode", "White List"},
                                {"text.badge.checkmark", "White List", "12 addresses"},
                                {"network", "DNS query filtering", "Off (DNS query filtering)"}}));
    EXPECT_EQ(fenwarden::SetupState::transferRows({Mode::blocklist, {}, {"b.example", "c.example"}, true, 3}),
              (std::vector<Row>{{"arrow.triangle.branch", "Mode", "Black List"},
                                {"text.badge.xmark", "Black List", "2 addresses"},
                                {"lock.shield.fill", "Programs of the secure connection", "3"},
                                {"network", "DNS query filtering", "On (DNS query filtering)"}}));
}

// One answer serves the whole test: it is declined, found again with Back, accepted, and shown
// once more, with a single question to the daemon.
TEST_F(CarryOverTest, FoundSettingsAreShownAndCarriedOverOnlyWhenChosen) {
    world.reportTamsel(twelveLines);
    auto state = atInstall();
    ask(*state);
    // Asserted rather than expected, because the size check below reads through the optional
    // answer.
    ASSERT_TRUE(state->showsTransfer());
    EXPECT_EQ(state->step.get(), 2);
    EXPECT_TRUE(state->centersContent());
    EXPECT_FALSE(state->showsBack());
    EXPECT_EQ(state->tamsel.get()->allow.size(), 12u);

    // Declining moves on and leaves the settings alone, but keeps the answer in the state; Back
    // relies on that to show the view again.
    state->decideTransfer(false);
    EXPECT_EQ(state->step.get(), 3);
    EXPECT_TRUE(world.settings->entries(false).empty()) << "nothing carried over";
    EXPECT_TRUE(world.settings->checkLookups.get());

    state->goBack();
    EXPECT_TRUE(state->showsTransfer()) << "Back returns to the carry-over view";
    state->decideTransfer(true);
    EXPECT_EQ(state->step.get(), 3);
    EXPECT_EQ(world.settings->entries(false).size(), 12u);
    EXPECT_FALSE(world.settings->checkLookups.get());

    // The count is taken before Continue is pressed again and handed to the fence afterwards, so a
    // second question to the daemon would show as an extra call.
    const size_t calls = world.daemon.calls().size();
    state->step = 2;
    state->goForward();
    EXPECT_TRUE(state->showsTransfer()) << "shown again without a new question";
    world.fence(calls);
}

// A question left with Back can end in two ways, by a late answer or by its time-out. Neither may
// move the setup from step 1 or leave a transfer behind.
TEST(CarryOverAfterLeavingTest, BackDuringTheQuestionOnlyEndsIt) {
    for (const bool answered : {true, false}) {
        SetupWorld world;
        world.ready();
        world.daemon.setAnswering(false);
        auto state = world.open();
        state->step = 2;
        state->goForward();
        // The question has to be with the daemon before Back is pressed; otherwise the answered
        // pass would have no held call to answer.
        ASSERT_TRUE(world.callsArrive(2));
        state->goBack();
        EXPECT_EQ(state->step.get(), 1);
        if (answered) {
            world.daemon.answerHeld({bytesOf(twelveLines)});
            ASSERT_TRUE(world.time.settleUntil([&] { return !state->lookingForTamsel.get(); }));
        } else {
            // The full five seconds pass, so the time-out comes due while the setup is already on
            // step 1.
            world.time.advance(5.0);
        }
        EXPECT_FALSE(state->lookingForTamsel.get()) << answered;
        EXPECT_EQ(state->step.get(), 1) << answered;
        EXPECT_FALSE(state->tamsel.get().has_value()) << answered;
        // Continue leads from step 1 to the install step again. A leftover answer would show the
        // transfer view there, and a question still open would keep Continue disabled.
        state->goForward();
        EXPECT_FALSE(state->showsTransfer()) << answered;
        EXPECT_TRUE(state->canContinue()) << answered;
    }
}

// Checks both sides of the limit: at 4.9 s the setup still waits on step 2, and the next 0.1 s
// completes the five seconds and moves it on.
TEST_F(CarryOverTest, NoAnswerWithinFiveSecondsGoesOnAndALateOneIsIgnored) {
    world.daemon.setAnswering(false);
    auto state = atInstall();
    state->goForward();
    ASSERT_TRUE(world.callsArrive(2));
    world.time.advance(4.9);
    EXPECT_EQ(state->step.get(), 2);
    world.time.advance(0.1);
    EXPECT_EQ(state->step.get(), 3);
    world.daemon.answerHeld({bytesOf(twelveLines)});
    // The late answer gets its chance to arrive before the checks, which would otherwise prove
    // nothing about ignoring it.
    world.fence(2);
    EXPECT_FALSE(state->tamsel.get().has_value());
    EXPECT_EQ(state->step.get(), 3);
}

// A question asked again within five seconds of an earlier one runs its own
// full time and takes its own answer: the earlier time-out must not end it.
TEST_F(CarryOverTest, AnEarlierQuestionsTimeOutLeavesALaterQuestionAlone) {
    // The first reply is empty on purpose: a kept answer would be shown again on the next Continue
    // without a second question. Counted from the first question, the second starts at 1 s, the
    // first time-out falls at 5 s and the second at 6 s.
    world.reportTamsel("");
    auto state = atInstall();
    ask(*state);
    EXPECT_EQ(state->step.get(), 3);
    state->goBack();
    world.time.advance(1.0);
    world.daemon.setAnswering(false);
    state->goForward();
    // Counts the questions by name, since the daemon's total includes other calls. The first
    // question is one of the two.
    ASSERT_TRUE(world.time.settleUntil([&] { return world.callsOf("tamselSettingsWithReply:") == 2; }));
    world.time.advance(4.0);  // the first question's time-out
    EXPECT_TRUE(state->lookingForTamsel.get());
    EXPECT_EQ(state->step.get(), 2);
    world.daemon.answerHeld({bytesOf(twelveLines)});
    ASSERT_TRUE(world.time.settleUntil([&] { return !state->lookingForTamsel.get(); }));
    EXPECT_TRUE(state->showsTransfer()) << "the later question's answer is kept";
    // Moves from 5 s to 10 s, past the second question's own limit at 6 s.
    world.time.advance(5.0);
    EXPECT_TRUE(state->showsTransfer()) << "its own time-out finds it answered";
}

// Without the model's actions nobody can be asked, so the step changes within the call itself and
// the prepared answer is never used. That is why nothing is awaited before the checks.
TEST_F(CarryOverTest, WithoutTheBridgeSetupGoesOnAtOnce) {
    world.reportTamsel(twelveLines);
    auto state = atInstall();
    world.bridge->model.actions.reset();
    state->goForward();
    EXPECT_EQ(state->step.get(), 3);
    EXPECT_FALSE(state->lookingForTamsel.get());
}

// A file opened during the setup but away from the mode page is held in pendingSettingsFile.
// Reaching step 3 by any of these three ways must take it up: forward from 2, back from 4, or a
// jump from 7.
TEST(CarryOverAfterLeavingTest, ArrivingAtTheModePageOffersAHeldSettingsFile) {
    SettingsBackup backup;
    backup.settings.ownList = {"moved.example"};
    const struct {
        std::string label;
        int64_t from;
        std::function<void(fenwarden::SetupState&)> arrive;
    } rows[] = {
        {"from the install step", 2, [](fenwarden::SetupState& state) { state.skip(); }},
        {"back from the connection page", 4, [](fenwarden::SetupState& state) { state.goBack(); }},
        {"by a jump", 7, [](fenwarden::SetupState& state) { state.model.setupJump = 3; }},
    };
    for (const auto& row : rows) {
        SetupWorld world;
        auto state = world.open();
        state->step = row.from;
        world.setSetup(2, false);
        world.bridge->importSettings(world.file(backup));
        // The file must be seen as pending, with no sheet shown, before the move to step 3;
        // otherwise the row would not prove that arriving opens it.
        world.fence();
        ASSERT_TRUE(world.bridge->pendingSettingsFile.has_value()) << row.label;
        EXPECT_FALSE(state->showsImportSheet()) << row.label;
        row.arrive(*state);
        ASSERT_TRUE(world.time.settleUntil([&] { return world.model().backupImport.get().has_value(); }))
            << row.label;
        EXPECT_TRUE(state->showsImportSheet()) << row.label;
    }
}

// A backup offered from elsewhere must not bring up the setup's sheet. It is cancelled before
// restoreFromFile is tried, so the later checks of backupImport concern the setup's own import.
TEST_F(CarryOverTest, OnlyAnImportFromTheSetupShowsItsSheet) {
    auto state = world.open();
    SettingsBackup backup;
    backup.settings.ownList = {"moved.example"};
    ASSERT_TRUE(world.offer(backup));
    EXPECT_FALSE(state->showsImportSheet());
    world.bridge->cancelPendingImport();
    state->restoreFromFile();
    EXPECT_EQ(world.panels.asked.size(), 1u);
    world.fence();
    EXPECT_FALSE(world.model().backupImport.get().has_value()) << "a cancelled panel changes nothing";
    // The panel's answer is queued before the call that opens the panel. The earlier call had none
    // queued, which counts as cancelling.
    world.panels.openAnswers.push_back(world.file(backup));
    state->restoreFromFile();
    ASSERT_TRUE(world.time.settleUntil([&] { return world.model().backupImport.get().has_value(); }));
    EXPECT_TRUE(state->showsImportSheet());
}

}  // namespace
}  // namespace fenwarden::testing
