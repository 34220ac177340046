/*
 * Checks which lines the list of programs shows and that the page follows them. The pure function
 * `lines` turns the programs and two flags, searching and unreachable, into lines; the first two
 * tests try it directly, then build a page and count its rows or read its labels. Changes to the
 * model after the page is built need a settle before they show. The last test covers the switch in
 * both directions.
 */
#include "Fenwarden/SettingsWindow/Views/SecureConnectionPage.h"

#include <algorithm>

#include <QLabel>

#include <gtest/gtest.h>

#include "Fenwarden/Controls/Views/Box.h"
#include "Fenwarden/Controls/Views/SwitchLine.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/SettingsWindow/SecureConnectionTab.h"
#include "Fenwarden/Support/AppTestTime.h"

namespace fenwarden {
namespace {

using SecureConnectionTab::lines;
using SecureConnectionTab::NoneFound;
using SecureConnectionTab::Program;
using SecureConnectionTab::Searching;
using SecureConnectionTab::Unreachable;
using TabLine = SecureConnectionTab::Line;

// One proposed program without a file and one allowed program with a file. The tests rely on there
// being two, as Program{0} and Program{1} are indexes into this list.
std::vector<SecureConnectionItem> twoPrograms() {
    return {{{.name = "Tunnel", .bundle = "org.example.tunnel"}, SecureConnectionApp::State::proposed},
            {{.name = "Guard", .bundle = "org.example.guard", .file = "/usr/bin/guard"},
             SecureConnectionApp::State::allowed}};
}

TEST(SecureConnectionPageTest, EmptySearchingAndRowsWhileSearching) {
    EXPECT_EQ(lines({}, false, false), std::vector<TabLine>{NoneFound{}});
    EXPECT_EQ(lines({}, true, false), std::vector<TabLine>{Searching{}});
    // The searching line comes after the programs and doesn't replace them, so programs already
    // found stay in view while the search goes on.
    EXPECT_EQ(lines(twoPrograms(), true, false), (std::vector<TabLine>{Program{0}, Program{1}, Searching{}}));
    EXPECT_EQ(lines(twoPrograms(), false, false), (std::vector<TabLine>{Program{0}, Program{1}}));

    testsupport::AppTestTime time;
    UIModel model;
    model.searchingPrograms = false;
    SecureConnectionPage page(model);
    // The single row is the line that says none were found; an empty list is never without a row
    // here.
    EXPECT_EQ(page.programs().rowCount(), 1);
    model.secureConnectionApps = twoPrograms();
    model.searchingPrograms = true;
    time.settle();
    // Two programs and the searching line make three.
    EXPECT_EQ(page.programs().rowCount(), 3);
}

TEST(SecureConnectionPageTest, ADaemonThatDidNotAnswerIsNeitherSearchingNorWithoutPrograms) {
    // Unreachable wins over searching: both values of the flag must give the same lines, and
    // neither may bring a Searching or NoneFound line.
    for (const bool searching : {false, true}) {
        EXPECT_EQ(lines({}, searching, true), std::vector<TabLine>{Unreachable{}});
        EXPECT_EQ(lines(twoPrograms(), searching, true), (std::vector<TabLine>{Program{0}, Program{1}, Unreachable{}}));
    }

    testsupport::AppTestTime time;
    UIModel model;
    model.filterUnreachable = true;
    SecureConnectionPage page(model);
    ASSERT_EQ(page.programs().rowCount(), 1);
    const auto notes = page.programs().findChildren<QLabel*>();
    EXPECT_TRUE(std::any_of(notes.begin(), notes.end(),
                            [](QLabel* note) { return note->text() == "The filter isn't reachable"; }));
    // This test leaves searchingPrograms at its starting value, so the label expected next shows
    // that a new model counts as searching until told otherwise.
    model.filterUnreachable = false;
    time.settle();
    const auto after = page.programs().findChildren<QLabel*>();
    EXPECT_TRUE(std::any_of(after.begin(), after.end(), [](QLabel* note) { return note->text() == "Searching…"; }));
}

TEST(SecureConnectionPageTest, TheSwitchWritesAllowServerEachTime) {
    testsupport::AppTestTime time;
    UIModel model;
    SecureConnectionPage page(model);
    std::vector<bool> written;
    // The observer hears of later writes only, not of the value at the start: otherwise the list
    // would begin with true.
    auto watch = model.allowServer.observe([&](const bool& value) { written.push_back(value); });
    EXPECT_TRUE(page.allowServer().isOn());
    page.allowServer().control().click();
    page.allowServer().control().click();
    // Both writes must be seen although no turn passes between the clicks. If they were gathered
    // up, off and on again would cancel out.
    EXPECT_EQ(written, (std::vector<bool>{false, true}));
    model.allowServer = false;
    time.settle();
    EXPECT_FALSE(page.allowServer().isOn());
}

}  // namespace
}  // namespace fenwarden
