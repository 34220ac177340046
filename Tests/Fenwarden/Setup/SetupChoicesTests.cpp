/*
 * Tests the choices made on the mode, connection and route pages. A choice goes through SetupState
 * to the bridge's model and the settings, is stored in the defaults, and reaches the filter as one
 * delayed change notice, counted here through onChange. The rest checks what the connection page
 * derives from the model: the lines of the program list, with their searching or unreachable note,
 * and the warning shown while the white list has no allowed program.
 */
#include <gtest/gtest.h>

#include "Fenwarden/Setup/SetupWorld.h"

namespace fenwarden::testing {
namespace {

using Mode = Policy::ListMode;
using State = SecureConnectionApp::State;

// Handed to the shown alert to decline the change of mode.
constexpr int cancelResponse = 1001;

// The bundle serves as the name too, so items in these tests differ only by bundle and state.
SecureConnectionItem program(const std::string& bundle, State state) {
    SecureConnectionItem item;
    item.program.bundle = bundle;
    item.program.name = bundle;
    item.state = state;
    return item;
}

class SetupChoicesTest : public ::testing::Test {
protected:
    UIModel& model() { return world.bridge->model; }

    // Must stay above the state, whose initializer uses it.
    SetupWorld world;
    std::shared_ptr<fenwarden::SetupState> state = world.open();
};

// The white list is the mode at the start, so choosing it first is a choice without change.
// Entries in the list then decide whether a real change has to be confirmed.
TEST_F(SetupChoicesTest, ModeCards) {
    world.settings->setEntries({"kept.example"}, false);
    state->chooseListMode(Mode::allowlist);
    EXPECT_TRUE(world.alerts.shown().empty()) << "the selected card does nothing";

    state->chooseListMode(Mode::blocklist);
    // The alerts add up over the test: the count stays 1 further down, which shows that the switch
    // with an empty list asked nothing.
    ASSERT_EQ(world.alerts.shown().size(), 1u) << "a list with entries asks first";
    ASSERT_TRUE(world.alerts.answer(cancelResponse));
    world.time.settle();
    EXPECT_EQ(model().listMode.get(), Mode::allowlist) << "cancelled: the white list card stays selected";
    EXPECT_EQ(world.settings->entries(false), std::vector<std::string>{"kept.example"});

    world.settings->setEntries({}, false);
    state->chooseListMode(Mode::blocklist);
    world.time.settle();
    EXPECT_EQ(world.alerts.shown().size(), 1u) << "an empty list switches at once";
    EXPECT_EQ(model().listMode.get(), Mode::blocklist);

    // The mode is the black list by now, so choosing the white list would be a real change if the
    // model still had its actions.
    model().actions.reset();
    state->chooseListMode(Mode::allowlist);
    EXPECT_EQ(model().listMode.get(), Mode::blocklist) << "without the bridge nothing happens";
}

// The filter hears of a list mode only once the user chose one: before the
// mode page nothing, and going on from it untouched keeps the card shown.
TEST_F(SetupChoicesTest, GoingOnFromTheModePageChoosesTheModeShown) {
    int sent = 0;
    world.settings->onChange = [&] { ++sent; };
    state->step = *SetupSteps::step(SetupPage::mode);
    // A full second is longer than the 0.8 s a change takes to be sent, so a choice made by merely
    // arriving would have been counted.
    world.time.advance(1.0);
    EXPECT_EQ(world.settings->config().listMode, std::nullopt) << "arriving at the mode page chooses nothing";
    EXPECT_EQ(sent, 0);

    // The card shown was the white list all along, yet the configuration had no mode. Going on
    // turns the shown default into a choice, which is stored at once and sent after the delay.
    state->goForward();
    EXPECT_EQ(world.settings->config().listMode, Mode::allowlist);
    EXPECT_EQ(platform::defaults::readText(world.userDefaults.persisted(), "listMode"), "allowlist");
    world.time.advance(1.0);
    EXPECT_EQ(sent, 1) << "the choice goes to the filter";
}

TEST_F(SetupChoicesTest, ProgramListLines) {
    using Line = fenwarden::SetupState::ProgramLine;
    const auto a = program("org.example.A", State::proposed);
    const auto b = program("org.example.B", State::allowed);
    const Line none{.note = "No such programs found yet."};
    const Line searching{.note = "Searching…", .searching = true};
    const Line unreachable{.note = "The filter isn't reachable"};
    // A divider follows each program that has another line below it: b has none when the search is
    // done, but gets one when a note comes after it. When the filter is unreachable, that note
    // replaces the searching one even if a search is still marked as running.
    const struct {
        std::string label;
        std::vector<SecureConnectionItem> items;
        bool searching;
        bool unreachable;
        std::vector<Line> lines;
    } rows[] = {
        {"nothing found", {}, false, false, {none}},
        {"nothing yet, searching", {}, true, false, {searching}},
        {"found, searching", {a, b}, true, false,
         {{.item = a, .divider = true}, {.item = b, .divider = true}, searching}},
        {"found, done", {a, b}, false, false, {{.item = a, .divider = true}, {.item = b, .divider = false}}},
        {"nothing known, no answer", {}, false, true, {unreachable}},
        {"found, no answer while searching", {a, b}, true, true,
         {{.item = a, .divider = true}, {.item = b, .divider = true}, unreachable}},
    };
    for (const auto& row : rows) {
        model().secureConnectionApps = row.items;
        model().searchingPrograms = row.searching;
        model().filterUnreachable = row.unreachable;
        EXPECT_EQ(state->programLines(), row.lines) << row.label;
    }
}

// Follows one search through a lost and a regained daemon. The programs found so far stay listed
// throughout, and only the note below them changes.
TEST_F(SetupChoicesTest, ADaemonThatStopsAnsweringIsNotSearchedForever) {
    using Line = fenwarden::SetupState::ProgramLine;
    const auto a = program("org.example.A", State::proposed);
    const Line searching{.note = "Searching…", .searching = true};
    world.ready();
    world.controller->status = FilterStatus{.programsSearched = false};
    world.time.settle();
    ASSERT_EQ(state->programLines(), std::vector<Line>{searching});

    model().secureConnectionApps = {a};
    // Losing the status makes the filter unreachable without ending the search, so both flags are
    // set and the unreachable note wins.
    world.controller->status = std::nullopt;
    world.time.settle();
    EXPECT_TRUE(model().searchingPrograms.get()) << "a search the daemon started is not known to have ended";
    EXPECT_EQ(state->programLines(),
              (std::vector<Line>{{.item = a, .divider = true}, {.note = "The filter isn't reachable"}}))
        << "what it gave before stays";

    world.controller->status = FilterStatus{.programsSearched = false};
    world.time.settle();
    EXPECT_EQ(state->programLines(), (std::vector<Line>{{.item = a, .divider = true}, searching}));
}

// Only an allowed program lifts the warning, and only the white list has one. Proposed and ignored
// programs do not count, so a list holding just those still warns.
TEST_F(SetupChoicesTest, TheWhiteListWarningWaitsForAnAllowedProgram) {
    const struct {
        Mode mode;
        std::vector<SecureConnectionItem> items;
        bool warns;
    } rows[] = {
        {Mode::allowlist, {}, true},
        {Mode::allowlist, {program("a", State::proposed), program("b", State::ignored)}, true},
        {Mode::allowlist, {program("a", State::proposed), program("b", State::allowed)}, false},
        {Mode::blocklist, {}, false},
        {Mode::blocklist, {program("a", State::ignored)}, false},
    };
    for (const auto& row : rows) {
        model().listMode = row.mode;
        model().secureConnectionApps = row.items;
        EXPECT_EQ(state->showsConnectionWarning(), row.warns) << int(row.mode) << " " << row.items.size();
    }
}

TEST_F(SetupChoicesTest, RouteChoice) {
    EXPECT_EQ(fenwarden::SetupState::routeDetail(Mode::allowlist),
              "Addresses on the white list go directly, and all other traffic goes through the secure connection. "
              "The program of the secure connection needs no routes of its own.");
    EXPECT_EQ(fenwarden::SetupState::routeDetail(Mode::blocklist),
              "Addresses on the black list go only through the secure connection, and all other traffic goes "
              "directly. The program of the secure connection needs no routes of its own.");

    int sent = 0;
    world.settings->onChange = [&] { ++sent; };
    // Split routes are off at the start, so this repeats the current choice and must not start a
    // delayed send.
    state->setSplitRoutes(false);
    world.time.advance(1.0);
    EXPECT_EQ(sent, 0) << "the selected card stores nothing";

    state->setSplitRoutes(true);
    EXPECT_TRUE(model().splitRoutes.get());
    // The defaults hold the choice at once, before any time has passed; only the notice to the
    // filter waits.
    EXPECT_EQ(platform::defaults::readBool(world.userDefaults.persisted(), "splitRoutes"), true);
    world.time.advance(0.7);
    EXPECT_EQ(sent, 0);
    world.time.advance(0.1);
    EXPECT_EQ(sent, 1) << "the configuration goes 0.8 s later";
}

}  // namespace
}  // namespace fenwarden::testing
