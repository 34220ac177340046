/*
 * Checks what the update window shows for a given UpdateState and what its keys and buttons send
 * back. The fixture changes the state, lets pending work settle, then reads texts, buttons, notes
 * and progress from the view. Answers return through the state's callbacks, which append words to
 * one shared list, so a test clears the list before comparing a new answer. Splitting release
 * notes into lines is checked without a window.
 */
#include <gtest/gtest.h>

#include "Fenwarden/Core/ByteCount.h"
#include "Fenwarden/Support/AppTestTime.h"
#include "Fenwarden/Support/Screenshots.h"
#include "Fenwarden/Updates/UpdateState.h"
#include "Fenwarden/Updates/Views/UpdateView.h"
#include "Fenwarden/Updates/Views/UpdateWindow.h"

#include <QApplication>
#include <QKeyEvent>
#include <QScrollBar>

namespace fenwarden {
namespace {

using Kind = UpdateState::Phase::Kind;

// The window is declared last, so it is built after the state it is given and destroyed before the
// state and the answers its callbacks write to.
class UpdateWindowTest : public ::testing::Test {
protected:
    UpdateWindowTest() {
        state.newVersion = "1.4";
        state.choose = [this](UpdateChoice choice) { answers.push_back(choiceName(choice)); };
        state.acknowledge = [this] { answers.push_back("acknowledge"); };
        state.cancel = [this] { answers.push_back("cancel"); };
        state.allow = [this] { answers.push_back("allow"); };
    }

    static std::string choiceName(UpdateChoice choice) {
        switch (choice) {
        case UpdateChoice::skip: return "skip";
        case UpdateChoice::install: return "install";
        case UpdateChoice::later: return "later";
        }
        return "";
    }

    // Assigning the phase is not enough: the view is read after settle has let pending work run,
    // so a test that changes the state directly has to settle itself.
    void show(UpdateState::Phase phase) {
        state.phase = std::move(phase);
        time.settle();
    }

    UpdateView& view() { return window.view(); }

    std::vector<std::string> titles() {
        std::vector<std::string> shown;
        for (const auto* button : view().buttons()) shown.push_back(button->text().toStdString());
        return shown;
    }

    void press(Qt::Key key) {
        // sendEvent delivers the event before it returns and takes no ownership, so the event can
        // live on the stack and the answers can be read right after.
        QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(&window, &event);
    }

    testsupport::AppTestTime time;
    UpdateState state{"1.0"};
    std::vector<std::string> answers;
    UpdateWindow window{state, [] {}};
};

TEST_F(UpdateWindowTest, EveryPhaseWithItsTextsButtonsAndBadge) {
    struct Case {
        const char* name;
        UpdateState::Phase phase;
        std::vector<std::string> texts;
        std::vector<std::string> buttons;
        bool badge;
    };
    const std::string warning =
        "The filter will be off for a few seconds during the installation. Connections open at that moment will be "
        "dropped, and the secure connection may need to be established again.";
    // The version numbers in the texts come from the fixture: 1.0 from the state's constructor,
    // 1.4 from newVersion. Installing has no button, and a badge is expected just for blocked and
    // failed.
    const std::vector<Case> cases = {
        {"checking", {Kind::checking}, {"Checking for updates…"}, {"Cancel"}, false},
        {"found", {Kind::found},
         {"A new version of Fenwarden is available", "Version 1.4 is available. Version 1.0 is installed.", warning},
         {"Skip This Version", "Later", "Install"}, false},
        {"downloading", {Kind::downloading}, {"Downloading the update…"}, {"Cancel"}, false},
        {"installing", {Kind::installing}, {"Installing the update…"}, {}, false},
        {"upToDate", {Kind::upToDate},
         {"The latest version is installed", "There are no new versions of Fenwarden. Version 1.0 is installed."},
         {"OK"}, false},
        {"blocked", {Kind::blocked},
         {"Couldn't check for updates",
          "The connection to the Fenwarden server is possible only through the secure connection."},
         {"Cancel", "Allow and Check"}, true},
        {"failed", UpdateState::Phase::failed("Couldn't download the update", "Check your internet connection and try again."),
         {"Couldn't download the update", "Check your internet connection and try again."}, {"OK"}, true},
    };
    window.show();
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        show(each.phase);
        EXPECT_EQ(view().texts(), each.texts);
        EXPECT_EQ(titles(), each.buttons);
        EXPECT_EQ(view().showsBadge(), each.badge);
        EXPECT_EQ(view().width(), UpdateView::viewWidth);
        EXPECT_FALSE(view().notesArea()) << "no notes";
        testsupport::saveScreenshots(window, "update", each.name);
    }
    // An empty detail must add no text of its own: one entry is expected, not a second empty one.
    show(UpdateState::Phase::failed("Couldn't install the update", ""));
    EXPECT_EQ(view().texts(), std::vector<std::string>{"Couldn't install the update"});
    EXPECT_EQ(titles(), std::vector<std::string>{"OK"});
}

TEST_F(UpdateWindowTest, KeysAndButtonsAnswerByThePhase) {
    struct Case {
        UpdateState::Phase phase;
        std::vector<std::string> escape, enter;
    };
    // Escape and Enter change their meaning with the phase. With found they mean later and
    // install, with blocked acknowledge and allow; installing ignores both, and upToDate and
    // failed answer Enter alone.
    const std::vector<Case> cases = {
        {{Kind::checking}, {"cancel"}, {}},
        {{Kind::found}, {"later"}, {"install"}},
        {{Kind::downloading}, {"cancel"}, {}},
        {{Kind::installing}, {}, {}},
        {{Kind::upToDate}, {}, {"acknowledge"}},
        {{Kind::blocked}, {"acknowledge"}, {"allow"}},
        {UpdateState::Phase::failed("t", ""), {}, {"acknowledge"}},
    };
    window.show();
    for (const auto& each : cases) {
        SCOPED_TRACE(int(each.phase.kind));
        show(each.phase);
        answers.clear();
        press(Qt::Key_Escape);
        EXPECT_EQ(answers, each.escape);
        answers.clear();
        press(Qt::Key_Return);
        EXPECT_EQ(answers, each.enter);
    }
    show({Kind::found});
    answers.clear();
    view().buttons()[0]->click();
    EXPECT_EQ(answers, std::vector<std::string>{"skip"});
    // Without its callback a button does nothing.
    state.choose = nullptr;
    // Button 2 is Install. The list still holds the earlier skip, so an unchanged single entry
    // proves that this click added nothing.
    view().buttons()[2]->click();
    EXPECT_EQ(answers, std::vector<std::string>{"skip"});
}

TEST_F(UpdateWindowTest, ReleaseNotesShownWholeUpTo140PointsAndScrollingAbove) {
    window.show();
    state.notes = "Faster checks.\n- Fewer prompts\n• Clearer texts\n  * Indented item\n1. Numbered line";
    show({Kind::found});
    ASSERT_TRUE(view().notesArea());
    // Entries 0 to 2 are the three texts of the found phase, so the heading of the notes comes
    // fourth.
    EXPECT_EQ(view().texts()[3], "What's New");
    EXPECT_GT(view().notesHeight(), 0);
    testsupport::saveScreenshots(window, "update", "found-notes");

    // The heights are fed in as if measured, which keeps the limits independent of fonts. 140
    // still fits whole, 141 is capped at 140 and scrolls, and 12 after 400 shows that scrolling is
    // switched off again.
    for (const double height : {140.0, 141.0, 400.0, 12.0}) {
        SCOPED_TRACE(height);
        view().notesMeasured(height);
        const bool scrolls = height > 140;
        EXPECT_EQ(view().notesArea()->height(), int(std::min(height, 140.0)));
        EXPECT_EQ(view().notesArea()->verticalScrollBarPolicy(),
                  scrolls ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
        EXPECT_EQ(view().notesArea()->verticalScrollBar()->isEnabled(), scrolls);
    }
    // The box is at least one point high: 0 and 0.5 both give 1.
    EXPECT_EQ(UpdateView::notesAreaHeight(0), 1);
    EXPECT_EQ(UpdateView::notesAreaHeight(0.5), 1);

    // Notes of blank lines only: the heading and an empty box one point high.
    state.notes = " \n\t\n";
    time.settle();
    ASSERT_TRUE(view().notesArea());
    EXPECT_EQ(view().notesArea()->height(), 1);
    state.notes = std::nullopt;
    time.settle();
    EXPECT_FALSE(view().notesArea());
    EXPECT_EQ(view().texts().size(), 3u) << "no heading without notes";
}

TEST(UpdateNoteLines, BulletsAndLines) {
    using Lines = std::vector<NoteLine>;
    struct Case {
        std::string notes;
        Lines lines;
    };
    // One leading marker is removed and sets the flag, so the second dash of "--" stays in the
    // text; numbers are kept as plain text. CR LF, a lone CR and the other separators end a line,
    // and blank lines yield no entry. The literals are split before d, e and f because a hex
    // escape would otherwise take those letters as further digits.
    const std::vector<Case> cases = {
        {"- word", {{true, "word"}}},
        {"-", {{true, ""}}},
        {"-- word", {{true, "- word"}}},
        {"1. Numbered", {{false, "1. Numbered"}}},
        {"A plain sentence.", {{false, "A plain sentence."}}},
        {"   * indented", {{true, "indented"}}},
        {"\xE2\x80\x93 dash\r\n\xE2\x97\xA6 ring\r\xE2\x80\xA2 dot", {{true, "dash"}, {true, "ring"}, {true, "dot"}}},
        {"a\vb\fc\xC2\x85" "d\xE2\x80\xA8" "e\xE2\x80\xA9" "f",
         {{false, "a"}, {false, "b"}, {false, "c"}, {false, "d"}, {false, "e"}, {false, "f"}}},
        {"\n \t \n\n", {}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.notes);
        EXPECT_EQ(releaseNoteLines(each.notes), each.lines);
    }
}

TEST_F(UpdateWindowTest, DownloadProgressOnceTheSizeIsKnown) {
    window.show();
    show({Kind::downloading});
    ASSERT_TRUE(view().progressBar());
    EXPECT_EQ(view().progressBar()->maximum(), 0) << "indeterminate";
    EXPECT_FALSE(view().byteLine());
    testsupport::saveScreenshots(window, "update", "downloading-unknown");

    state.expected = 12'500'000;
    state.received = 4'200'000;
    time.settle();
    ASSERT_TRUE(view().progressBar() && view().byteLine());
    EXPECT_GT(view().progressBar()->maximum(), 0);
    // 4.2 million of 12.5 million is 0.336. The ratio is compared rather than the value, so the
    // bar's own scale may change; the cast avoids an integer division that would give 0.
    EXPECT_NEAR(double(view().progressBar()->value()) / view().progressBar()->maximum(), 0.336, 0.001);
    EXPECT_EQ(view().byteLine()->text().toStdString(),
              formatByteCount(4'200'000) + " of " + formatByteCount(12'500'000));
    testsupport::saveScreenshots(window, "update", "downloading");
}

}  // namespace
}  // namespace fenwarden
