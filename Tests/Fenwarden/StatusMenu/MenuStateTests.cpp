/*
 * These tests follow the menu's state through its two steps. `plainState` turns the setup, the
 * filter status and a few flags into a title, detail, fixes, protection and look, and `merged`
 * then lays the current problems and the setup fix over that result. The table checks the first
 * step row by row and the Merge test the second. The last two tests go through a whole bridge,
 * where stored defaults and settings supply the inputs.
 */
#include "Fenwarden/StatusMenu/StatusMenuState.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fenwarden/Bridge/BridgeFixture.h"

namespace fenwarden {
namespace {

using Look = StatusMenu::Look;
using Protection = StatusMenu::State::Protection;
using Selector = StatusMenuTarget::Selector;
using Setup = FilterController::Setup;

// A healthy status: in enforce mode it gives "Filter on" with no fixes. Rows start from it and
// break one thing, so the outcome can be put down to that change.
FilterStatus statusIn(Policy::Mode mode) {
    FilterStatus status;
    status.mode = mode;
    status.armed = true;
    status.tunnelUp = true;
    return status;
}

// `fault` and `look` are separate on purpose: the yielded row has the attention look without a
// fault. `usesStatus` tells whether the result hands on a status, not whether the inputs had one.
struct Row {
    const char* name;
    StatusMenu::Inputs inputs;
    std::string title;
    std::optional<std::string> detail;
    std::vector<MenuFix> fixes;
    Protection protection;
    Look look;
    bool fault;
    bool usesStatus;
};

// `change` edits the status and `more` the inputs around it; either may be null. Both run before
// the function returns, so lambdas that capture the caller's locals by reference are fine.
StatusMenu::Inputs withStatus(std::function<void(FilterStatus&)> change, Policy::Mode mode = Policy::Mode::enforce,
                              std::function<void(StatusMenu::Inputs&)> more = nullptr) {
    StatusMenu::Inputs inputs{.setup = Setup::ready(), .status = statusIn(mode)};
    if (change) change(*inputs.status);
    if (more) more(inputs);
    return inputs;
}

TEST(MenuStateTest, PlainRows) {
    const std::string unchecked = "Connections aren't checked";
    // 2001-01-01 10:30 UTC.
    const platform::Date revert{10.5 * 3600};
    // A revert time alone does not pause anything: in off mode it gives "Filter paused until …",
    // in observe mode the title stays "Filter off".
    const auto paused = [&](FilterStatus& s) { s.revertAt = revert; };
    // The same calendar goes to `plainState` below, so the expected time does not depend on the
    // zone of the machine.
    const auto calendar = Calendar("UTC");
    // The locale's short time, such as "10:30 AM".
    const auto revertText = calendar.text(revert, Calendar::Style::none, Calendar::Style::shortened, "en");
    // Row 8 builds its expected title from this text, so make sure first that it really contains
    // the time.
    ASSERT_NE(revertText.find("10:30"), std::string::npos);
    // Several rows set more than one condition to fix which comes first. Approval wins over a
    // status in enforce mode, and a refusal wins over both a failed setup and an unresponsive
    // filter. The sign-in pause needs a revert time too; without one the title is "Filter off".
    // The message of a failed setup shows up in neither title nor detail.
    const std::vector<Row> rows{
        {"1 waiting", {.setup = Setup::waiting()}, "Filter off", unchecked, {}, Protection::unavailable, Look::off, false, false},
        {"2 approval", {.setup = Setup::needsApproval(), .status = statusIn(Policy::Mode::enforce)}, "Permission required",
         "An administrator must allow Fenwarden", {{"Ask Again…", Selector::openSystemSettings}},
         Protection::unavailable, Look::failure, true, false},
        {"3 removed", {.setup = Setup::removed()}, "The filter has been removed from this device", std::nullopt,
         {{"Install Again", Selector::reinstall}}, Protection::unavailable, Look::off, false, false},
        {"4 failed", {.setup = Setup::failed("%@ broke")}, "Couldn't turn the filter on", unchecked,
         {{"Try Again", Selector::reinstall}}, Protection::unavailable, Look::failure, true, false},
        {"5 unresponsive", {.setup = Setup::installing(), .unresponsive = true}, "The filter isn't responding",
         std::nullopt, {{"Try Again", Selector::retryFilter}}, Protection::unavailable, Look::failure, true, false},
        {"5b refused, whatever the installation says",
         {.setup = Setup::failed("Unit not found."), .unresponsive = true, .refused = true},
         "The filter refused this copy of Fenwarden",
         "Start the copy that scripts/run names: only a copy that only root can change may control the filter.", {},
         Protection::unavailable, Look::failure, true, false},
        {"6 starting", {.setup = Setup::ready()}, "Starting…", std::nullopt, {}, Protection::unavailable,
         Look::starting, false, false},
        {"7 sign-in pause", withStatus(paused, Policy::Mode::off, [](auto& i) { i.signInPauseActive = true; }),
         "Filter paused until network sign-in", unchecked, {}, Protection::paused, Look::paused, false, true},
        {"7 sign-in pause without a revert time",
         withStatus(nullptr, Policy::Mode::off, [](auto& i) { i.signInPauseActive = true; }), "Filter off",
         unchecked, {}, Protection::off, Look::off, false, true},
        {"8 paused", withStatus(paused, Policy::Mode::off), "Filter paused until " + revertText, unchecked, {},
         Protection::paused, Look::paused, false, true},
        {"9 off", withStatus(nullptr, Policy::Mode::off), "Filter off", unchecked, {}, Protection::off, Look::off,
         false, true},
        {"10 observe, even with a revert time", withStatus(paused, Policy::Mode::observe), "Filter off", unchecked,
         {}, Protection::off, Look::off, false, true},
        {"11 filtering false", withStatus([](auto& s) { s.filtering = false; }),
         "The filter is turned off in the system's configuration", unchecked, {{"Try Again", Selector::retryFilter}},
         Protection::unavailable, Look::failure, true, true},
        {"12 yielded", withStatus([](auto& s) { s.yieldedToTamsel = true; }), "The filter isn't working",
         "Remove Fenwarden Tamsel.", {}, Protection::unavailable, Look::attention, false, true},
        {"13 empty black list",
         withStatus(nullptr, Policy::Mode::enforce,
                    [](auto& i) {
                        i.listMode = Policy::ListMode::blocklist;
                        i.blackListIsEmpty = true;
                    }),
         "The black list is empty", "Add addresses in the settings", {}, Protection::on, Look::attention, true, true},
        {"14 not armed", withStatus([](auto& s) { s.armed = false; }), "No secure connection chosen",
         "The white list doesn't work without it", {{"Choose Connection…", Selector::chooseSecureConnection}},
         Protection::on, Look::attention, true, true},
        {"15 dropped", withStatus([](auto& s) { s.tunnelUp = false; }), "Secure connection dropped",
         "Addresses outside the white list are blocked.", {}, Protection::on, Look::attention, true, true},
        {"15 not when no connection is chosen",
         withStatus([](auto& s) {
             // No tunnel by itself gives "Secure connection dropped", as in the row above. With no
             // connection chosen there is nothing to drop, so the same missing tunnel is no fault.
             s.tunnelUp = false;
             s.chosen = false;
         }),
         "Filter on", "No blocks today", {}, Protection::on, Look::on, false, true},
        {"16 on", withStatus(nullptr), "Filter on", "No blocks today", {}, Protection::on, Look::on, false, true},
        {"16 on, filtering absent, blocks counted",
         withStatus([](auto& s) { s.filtering.reset(); }, Policy::Mode::enforce,
                    [](auto& i) { i.blockedToday = 1234; }),
         "Filter on", "Blocked today: 1234", {}, Protection::on, Look::on, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto plain = StatusMenu::plainState(row.inputs, calendar);
        EXPECT_EQ(plain.state.title, row.title);
        EXPECT_EQ(plain.state.detail, row.detail);
        EXPECT_EQ(plain.state.fixes, row.fixes);
        EXPECT_EQ(plain.state.protection, row.protection);
        EXPECT_EQ(plain.state.look, row.look);
        EXPECT_EQ(plain.fault, row.fault);
        // The approval row passes a status but expects none back, because the setup had already
        // decided the state.
        EXPECT_EQ(plain.status.has_value(), row.usesStatus);
        // Problems are added only by `merged`, so the plain state must come without one.
        EXPECT_FALSE(plain.state.problem);
    }
    EXPECT_EQ(StatusMenu::listModeNote(Policy::ListMode::blocklist), "Addresses on the black list are blocked.");
}

TEST(MenuStateTest, Merge) {
    // The program ends up in `bundle`, so comparing icons shows which program the lookup was asked
    // for.
    const auto item = [](const std::string& program) { return ProgramItem{.name = "N", .bundle = program}; };
    const MenuProblem asking{.kind = MenuProblem::Kind::asking,
                             .title = "VPN",
                             .detail = "asks",
                             .program = "vpn",
                             .fixes = {{"Allow", Selector::allowSecureConnectionApp}},
                             .subject = "vpn"};
    // Has a fault but no program, subject or fixes, so whatever of those appears in the merged
    // state must come from `asking`.
    const MenuProblem faulty{.kind = MenuProblem::Kind::proxy, .title = "proxy", .fault = true};
    auto onPlain = StatusMenu::plainState({.setup = Setup::ready(), .status = statusIn(Policy::Mode::enforce)}, Calendar("UTC"));
    // An enforcing plain state has no fixes of its own. One is put in by hand so that the order of
    // the merged fixes can be seen.
    onPlain.state.fixes = {{"Choose Connection…", Selector::chooseSecureConnection}};

    // `asking` is shown although `faulty` comes first in the list, yet the fault of `faulty` still
    // raises the look from on to attention. So the look takes account of a problem that is not
    // displayed.
    auto state = StatusMenu::merged(onPlain, {faulty, asking}, true, item);
    EXPECT_EQ(state.look, Look::attention);
    EXPECT_EQ(state.problem, (StatusMenu::State::Problem{"VPN", "asks"}));
    EXPECT_EQ(state.problemIcon, item("vpn"));
    EXPECT_EQ(state.subject, "vpn");
    // The problem's fix goes before the one from the plain state, while the title stays that of
    // the plain state.
    EXPECT_EQ(state.fixes, (std::vector<MenuFix>{{"Allow", Selector::allowSecureConnectionApp},
                                                 {"Choose Connection…", Selector::chooseSecureConnection}}));
    EXPECT_EQ(state.title, "Filter on");

    // A fault raises only `on`; a problem without one leaves the look.
    auto pausedPlain = onPlain;
    for (const auto look : {Look::paused, Look::off, Look::failure, Look::starting}) {
        // Only the look is replaced; the status stays, so the fault is the only thing that could
        // change the result.
        pausedPlain.state.look = look;
        EXPECT_EQ(StatusMenu::merged(pausedPlain, {faulty}, true, item).look, look);
    }
    EXPECT_EQ(StatusMenu::merged(onPlain, {asking}, true, item).look, Look::on);

    // States decided before a status never carry a problem.
    const auto starting = StatusMenu::plainState({.setup = Setup::ready()}, Calendar("UTC"));
    EXPECT_FALSE(StatusMenu::merged(starting, {asking}, true, item).problem);

    // Setup not done: the setup fix takes the place of "Choose Connection…", last.
    state = StatusMenu::merged(onPlain, {asking}, false, item);
    EXPECT_EQ(state.fixes, (std::vector<MenuFix>{{"Allow", Selector::allowSecureConnectionApp},
                                                 {"Continue Setup…", Selector::continueSetup}}));
}

TEST(MenuStateTest, SetupDoneAsStored) {
    testing::BridgeWorld world;
    world.controller->setup = Setup::ready();
    world.controller->status = statusIn(Policy::Mode::enforce);
    // The type counts as well as the value: true and the integer 1 mean done, while 0, the string
    // "1" and a missing entry do not.
    const struct {
        std::optional<platform::DefaultsValue> stored;
        bool done;
    } rows[] = {{platform::DefaultsValue(true), true},
                {platform::DefaultsValue(int64_t(1)), true},
                {platform::DefaultsValue(int64_t(0)), false},
                {platform::DefaultsValue(std::string("1")), false},
                {std::nullopt, false}};
    for (const auto& row : rows) {
        if (row.stored)
            world.userDefaults.set("setupDone", *row.stored);
        else
            world.userDefaults.remove("setupDone");
        // The world is shared, so a row without a value has to remove the key, or it would read
        // what the row before left there. The menu state is asked for again after each change.
        const auto fixes = world.bridge->menuState().fixes;
        // The setup fix comes last, so looking at the back is enough. The check for empty must
        // come first, since a finished setup can leave no fixes and `back()` on an empty vector is
        // undefined.
        const bool offersSetup = !fixes.empty() && fixes.back().action == Selector::continueSetup;
        EXPECT_EQ(offersSetup, !row.done);
    }
}

TEST(MenuStateTest, EmptyWhiteListIsNeverAnEmptyBlackList) {
    testing::BridgeWorld world;
    world.controller->setup = Setup::ready();
    world.controller->status = statusIn(Policy::Mode::enforce);
    world.userDefaults.set("setupDone", platform::DefaultsValue(true));
    // Nothing is added to either list in this test. The switch of the mode alone turns "Filter on"
    // into a warning, so emptiness matters only while the black list is in use.
    EXPECT_TRUE(world.settings->entries(false).empty());
    EXPECT_FALSE(world.bridge->blackListIsEmpty());
    EXPECT_EQ(world.bridge->menuState().title, "Filter on");
    world.settings->switchListMode(Policy::ListMode::blocklist);
    EXPECT_TRUE(world.bridge->blackListIsEmpty());
    EXPECT_EQ(world.bridge->menuState().title, "The black list is empty");
    EXPECT_EQ(world.bridge->menuState().look, Look::attention);
}

}  // namespace
}  // namespace fenwarden
