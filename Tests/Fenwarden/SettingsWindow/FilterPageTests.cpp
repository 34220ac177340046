/*
 * Checks the filter page on three levels: the functions that decide texts and choices, the page
 * that shows them, and the rows for secure connection programs. routeChoice and
 * SecureConnectionRowContent take plain values, so their rules are tested in tables without
 * widgets. The page tests then change the model, settle the test time and look at the widgets, or
 * click and look at the model. A click writes the model at once; a change in the model shows after
 * the settle.
 */
#include "Fenwarden/SettingsWindow/Views/FilterPage.h"

#include <gtest/gtest.h>

#include <QAbstractButton>

#include "Fenwarden/Controls/Views/LimitsButton.h"
#include "Fenwarden/Controls/Views/SwitchLine.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/SettingsWindow/FilterTab.h"
#include "Fenwarden/SettingsWindow/SecureConnectionRowContent.h"
#include "Fenwarden/SettingsWindow/Views/SecureConnectionRow.h"
#include "Fenwarden/Support/AppTestTime.h"

namespace fenwarden {
namespace {

using Mode = Policy::ListMode;
using State = SecureConnectionApp::State;

class FilterPageTest : public ::testing::Test {
protected:
    testsupport::AppTestTime time;
    UIModel model;
};

// Only the by-list option has limitations to explain, and only with the black list; the by-program
// option has none there.
TEST_F(FilterPageTest, TheLimitationsButtonOnlyInBlackListMode) {
    EXPECT_EQ(routeChoice(Mode::allowlist, true, std::nullopt, true).byList.limits, std::nullopt);
    EXPECT_TRUE(routeChoice(Mode::blocklist, true, std::nullopt, true).byList.limits);
    EXPECT_EQ(routeChoice(Mode::blocklist, true, std::nullopt, true).byProgram.limits, std::nullopt);

    FilterPage page(model);
    // The page itself is not shown in this test. isVisibleTo asks whether the button would be
    // visible if the page were, where isVisible would be false in both modes.
    EXPECT_FALSE(page.byList().limits()->isVisibleTo(&page));
    EXPECT_EQ(page.byList().mark().accessibleName(), "Fenwarden by the List");
    EXPECT_EQ(page.modeTitle().text(), "White List");
    model.listMode = Mode::blocklist;
    time.settle();
    EXPECT_TRUE(page.byList().limits()->isVisibleTo(&page));
    EXPECT_EQ(page.modeTitle().text(), "Black List");
    EXPECT_TRUE(page.checkLookups().limits()->toolTip().contains("removed from the list"));
}

// A line appears only when the page is enabled, split routing is on and a problem is reported. The
// text for noNetwork depends on the mode, because white list addresses are blocked while the black
// list leaves routes to the program. Another problem gives one text for both modes.
TEST_F(FilterPageTest, TheProblemLineRules) {
    struct Row {
        const char* label;
        Mode mode;
        bool split;
        std::optional<std::string> problem;
        bool enabled;
        std::optional<std::string> line;
    };
    const std::string other = "For some addresses the route is set by the program of the secure connection.";
    const std::vector<Row> rows{
        {"no network, white", Mode::allowlist, true, "noNetwork", true,
         "No network for direct connections. The addresses on the white list are blocked."},
        {"no network, black", Mode::blocklist, true, "noNetwork", true,
         "No network for direct connections. Routes are set by the program of the secure connection."},
        {"another, white", Mode::allowlist, true, "partial", true, other},
        {"another, black", Mode::blocklist, true, "partial", true, other},
        {"split routing off", Mode::allowlist, false, "noNetwork", true, std::nullopt},
        {"disabled", Mode::allowlist, true, "noNetwork", false, std::nullopt},
        {"no problem", Mode::blocklist, true, std::nullopt, true, std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(routeChoice(row.mode, row.split, row.problem, row.enabled).problem, row.line) << row.label;
    }

    FilterPage page(model);
    model.splitRoutes = true;
    model.splitRoutesProblem = std::optional<std::string>("noNetwork");
    time.settle();
    EXPECT_TRUE(page.problem());
    // The reported problem stays in the model; turning split routing off is enough to take the
    // line away.
    model.splitRoutes = false;
    time.settle();
    EXPECT_FALSE(page.problem());
}

TEST_F(FilterPageTest, TappingTheChosenOptionDoesNothing) {
    FilterPage page(model);
    // The observer skips the current value and keeps duplicates, so the list holds each write made
    // after this point, including one that sets the same value again. Without the duplicates, the
    // click on the mark would look like no write at all.
    std::vector<bool> written;
    auto watch = model.splitRoutes.observe([&](const bool& value) { written.push_back(value); },
                                           {.skipCurrent = true, .removeDuplicates = false});
    page.byProgram().tapText();
    EXPECT_TRUE(written.empty()) << "the program's option is chosen already";
    page.byProgram().mark().click();
    EXPECT_EQ(written, std::vector<bool>{false}) << "the mark sets the same value again";
    // The by-list option was not chosen, so here a tap on its text does write, and the list grows
    // to false, true.
    page.byList().tapText();
    EXPECT_EQ(written, (std::vector<bool>{false, true}));
    time.settle();
    EXPECT_TRUE(page.byList().mark().isChecked());
    EXPECT_FALSE(page.byProgram().mark().isChecked());

    // By now the list option is chosen, so a tap on the program's text would add a third write if
    // the page were enabled.
    page.setEnabled(false);
    page.byProgram().tapText();
    EXPECT_EQ(written.size(), 2u) << "a disabled choice does not choose";
    EXPECT_FALSE(textTapChooses(true, true));
}

// One switch for each direction: the click on checkRoutes turns off a value that starts as true,
// and checkLookups follows the model.
TEST_F(FilterPageTest, SwitchesWriteTheModel) {
    FilterPage page(model);
    page.checkRoutes().control().click();
    EXPECT_FALSE(model.checkRoutes.get());
    model.checkLookups = false;
    time.settle();
    EXPECT_FALSE(page.checkLookups().isOn());
}

// Name and bundle are fixed, so the rows differ only in the state and the file.
SecureConnectionItem program(State state, std::optional<std::string> file) {
    return {{.name = "Tunnel", .bundle = "org.example.tunnel", .file = std::move(file)}, state};
}

// A proposed program offers both decisions. A decided one offers only the opposite decision, plus
// Forget. The row must agree with the content it is made from: a button not offered is a null
// pointer, and Forget is the one entry in the menu.
TEST_F(FilterPageTest, ForgetOnlyForDecidedPrograms) {
    struct Row {
        State state;
        bool ignore, allow, forget;
        const char* decision;
    };
    for (const Row& row : {Row{State::proposed, true, true, false, "Awaiting decision"},
                           Row{State::allowed, true, false, true, "Allowed"},
                           Row{State::ignored, false, true, true, "Ignored"}}) {
        const auto content = SecureConnectionRowContent::of(program(row.state, "/opt/tunnel/bin/tunnel"), "/home/ab");
        SCOPED_TRACE(row.decision);
        EXPECT_EQ(content.offersIgnore, row.ignore);
        EXPECT_EQ(content.offersAllow, row.allow);
        EXPECT_EQ(content.offersForget, row.forget);
        EXPECT_EQ(content.decision, row.decision);
        EXPECT_EQ(content.awaiting, row.state == State::proposed);

        SecureConnectionRow view(program(row.state, "/opt/tunnel/bin/tunnel"), model, 20);
        EXPECT_EQ(view.ignoreButton() != nullptr, row.ignore);
        EXPECT_EQ(view.allowButton() != nullptr, row.allow);
        EXPECT_EQ(view.menuItems().size(), row.forget ? 1 : 0);
    }
}

// The folder is the file's directory with the home directory shortened to ~, while the file keeps
// its full path.
TEST_F(FilterPageTest, FoldersAndARowWithoutAFile) {
    const auto inHome = SecureConnectionRowContent::of(program(State::allowed, "/home/ab/tunnel"), "/home/ab");
    EXPECT_EQ(inHome.folder, "~");
    EXPECT_EQ(inHome.file, "/home/ab/tunnel");
    const auto below = SecureConnectionRowContent::of(program(State::allowed, "/home/ab/Apps/tunnel"), "/home/ab");
    EXPECT_EQ(below.folder, "~/Apps");
    EXPECT_EQ(SecureConnectionRowContent::of(program(State::allowed, "/Applications/tunnel"), "/home/ab").folder,
              "/Applications");
    // /home/abc begins with the same characters as /home/ab but is another directory. A bare
    // prefix comparison would turn it into ~c, so the match has to end at a slash or at the end of
    // the path.
    EXPECT_EQ(SecureConnectionRowContent::of(program(State::allowed, "/home/abc/tunnel"), "/home/ab").folder,
              "/home/abc");

    const auto bare = SecureConnectionRowContent::of(program(State::proposed, std::nullopt), "/home/ab");
    EXPECT_EQ(bare.folder, std::nullopt);
    // Without a file the folder is absent, and the row leaves its line out instead of showing a
    // blank one.
    SecureConnectionRow view(program(State::proposed, std::nullopt), model, 20);
    EXPECT_EQ(view.lines(), (QStringList{"Tunnel", "Awaiting decision"}));
}

}  // namespace
}  // namespace fenwarden
