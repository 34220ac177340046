/*
 * Draws the status menu in a range of states, saves pictures of it and fails when a picture read
 * back holds nothing but its background. The tests take a state written by hand or computed from
 * inputs, build() turns it and the fixture's model into menu items, shoot() pops the menu up and
 * saves it, and tearDown() hides it before the next state. One menu and one model serve a whole
 * test, so what a test puts in the model stays for its later builds.
 */
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <QImage>
#include <QMenu>
#include <QWidgetAction>

#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/StatusMenu/StatusMenuState.h"
#include "Fenwarden/StatusMenu/Views/SiteMenuRow.h"
#include "Fenwarden/Support/Screenshots.h"
#include "Platform/Dispatch/ManualTimeScope.h"

namespace fenwarden {
namespace {

using Protection = StatusMenu::State::Protection;
using Look = StatusMenu::Look;
using Selector = StatusMenuTarget::Selector;
using IPProblem = UIModel::IPProblem;

// Saves light and dark shots of an open menu and checks that more than the
// background was drawn.
void shoot(QMenu& menu, std::string_view state) {
    menu.popup(QPoint(0, 0));
    const auto file = testsupport::saveScreenshots(menu, "menu", state);
    const QImage image(QString::fromStdString(file.string()));
    // A failed ASSERT returns from this helper alone, so the caller still hides the menu and goes
    // on to its next state.
    ASSERT_FALSE(image.isNull()) << state;
    // Samples every third pixel across and down and stops at the first that differs from the top
    // left corner. A 300 by 240 picture costs at most 100 times 80, or 8000, comparisons; a mark
    // that lies wholly between samples goes unseen.
    bool drawn = false;
    for (int y = 0; y < image.height() && !drawn; y += 3) {
        for (int x = 0; x < image.width() && !drawn; x += 3) drawn = image.pixel(x, y) != image.pixel(0, 0);
    }
    EXPECT_TRUE(drawn) << state;
}

class StatusMenuScreenshots : public ::testing::Test {
protected:
    void build(const StatusMenu::State& state) { StatusMenu::build(menu, state, model, {}); }

    // Finds the first item whose text begins with the label, so a row may carry more text after
    // it. The answer is null when no item matches and also when the matching item has no submenu,
    // hence the checks before use.
    QMenu* submenuOf(const std::string& label) {
        for (QAction* item : menu.actions()) {
            if (item->text().toStdString().starts_with(label)) return item->menu();
        }
        return nullptr;
    }

    // googletest's own hook is spelled TearDown, so this one runs where a test calls it.
    void tearDown() { menu.hide(); }

    // Declared first, so manual time is in force before the model and menu are made and until both
    // are gone.
    platform::ManualTimeScope time;
    UIModel model;
    QMenu menu;
};

TEST_F(StatusMenuScreenshots, States) {
    struct Case {
        const char* name;
        StatusMenu::State state;
    };
    // Fields left out keep their defaults, so a case shows just the parts it names. Look and
    // protection are set separately: "attention" keeps protection on while its look changes.
    const Case cases[] = {
        {"starting", {.title = "Starting…", .protection = Protection::unavailable, .look = Look::starting}},
        {"on",
         {.title = "Filter on", .detail = "White list · 12 blocked today", .protection = Protection::on, .look = Look::on}},
        {"attention",
         {.title = "Filter on",
          .detail = "White list · 12 blocked today",
          .problem = StatusMenu::State::Problem{"OpenVPN wants to connect",
                                                "Allow it to reach its server directly, or ignore it."},
          .fixes = {{"Allow OpenVPN", Selector::allowSecureConnectionApp},
                    {"Ignore", Selector::ignoreSecureConnectionApp}},
          .subject = "openvpn",
          .protection = Protection::on,
          .look = Look::attention}},
        {"paused",
         {.title = "Filter paused", .detail = "Resumes at 14:05", .protection = Protection::paused, .look = Look::paused}},
        {"off",
         {.title = "Filter off",
          .detail = "Connections go through without checks",
          .fixes = {{"Turn On Filter", Selector::turnOn}},
          .protection = Protection::off,
          .look = Look::off}},
    };
    for (const auto& c : cases) {
        build(c.state);
        shoot(menu, c.name);
        tearDown();
    }
}

// Every row of the state table that leaves the filter unavailable, as the
// menu computes it.
TEST_F(StatusMenuScreenshots, UnavailableRows) {
    using Setup = FilterController::Setup;
    // Starts from a status that is enforcing, armed and has its tunnel up, then lets the row
    // change one thing, so that this one change accounts for the unavailable result.
    const auto running = [](auto change) {
        FilterStatus status;
        status.mode = Policy::Mode::enforce;
        status.armed = true;
        status.tunnelUp = true;
        change(status);
        return StatusMenu::Inputs{.setup = Setup::ready(), .status = status};
    };
    struct Row {
        const char* name;
        StatusMenu::Inputs inputs;
    };
    const Row rows[] = {
        {"unavailable-waiting", {.setup = Setup::waiting()}},
        {"unavailable-approval", {.setup = Setup::needsApproval()}},
        {"unavailable-removed", {.setup = Setup::removed()}},
        {"unavailable-failed", {.setup = Setup::failed("The filter couldn't be installed")}},
        {"unavailable-unresponsive", {.setup = Setup::installing(), .unresponsive = true}},
        {"unavailable-turned-off", running([](FilterStatus& s) { s.filtering = false; })},
        {"unavailable-yielded", running([](FilterStatus& s) { s.yieldedToTamsel = true; })},
    };
    for (const auto& row : rows) {
        const auto plain = StatusMenu::plainState(row.inputs, Calendar("UTC"));
        // Stops the test before a picture of another state is saved under this row's name; the
        // rows after it are then not drawn.
        ASSERT_EQ(plain.state.protection, Protection::unavailable) << row.name;
        build(plain.state);
        shoot(menu, row.name);
        tearDown();
    }
}

TEST_F(StatusMenuScreenshots, SitesAndBlocks) {
    Site checking{.host = "news.example"};
    Site failed{.host = "bank.example", .name = "My bank"};
    Site unavailable{.host = "tv.example"};
    Site closed{.host = "shop.example"};
    Site found{.host = "mail.example"};
    Site rotating{.host = "video.example"};
    Site outside{.host = "a-very-long-host-name-of-a-streaming-service.example", .name = "Streaming"};
    Site unknown{.host = "forum.example"};
    // The rule allows France alone while the address below is in Germany, which is the mismatch
    // the "Streaming" problem reports.
    const CountryRule rule{.kind = CountryRule::Kind::only, .countries = {"FR"}};
    IPInfo german{.ip = "192.0.2.1", .country = "DE", .org = "Example Net GmbH", .region = "Berlin"};
    IPInfo turns = german;
    turns.countries = std::vector<std::string>{"DE", "FR"};
    model.sites = {checking, failed, unavailable, closed, found, rotating, outside, unknown};
    // Addresses are matched to sites by id. The "checking" site is left out on purpose of having
    // no result yet, "rotating" has two countries, and "unknown" has an address with no country.
    model.addresses = {
        {failed.id, AddressState::failed()},          {unavailable.id, AddressState::unavailable()},
        {closed.id, AddressState::closed()},          {found.id, AddressState::found(german)},
        {rotating.id, AddressState::found(turns)},    {outside.id, AddressState::found(german)},
        {unknown.id, AddressState::found({.ip = "2001:db8::1"})},
    };
    model.ipProblems = {
        {.title = "You're offline", .detail = "The sites are checked again once a network is back.",
         .kind = IPProblem::Offline{}},
        {.title = "Couldn't check", .site = failed.id, .kind = IPProblem::Failed{}},
        {.title = "Streaming sees Germany", .site = outside.id, .kind = IPProblem::Outside{.country = "DE", .rule = rule}},
    };
    // The clock is read once, so the three blocks lie exactly 0, 600 and 7200 before the same
    // moment, newest first.
    const platform::Date now = platform::now();
    model.blocks = {
        {.time = now, .target = "tracker.example", .app = "Firefox", .appKnown = true},
        {.time = now.adding(-600), .target = "updates.some-very-long-vendor-name.example.com",
         .app = "Software Updater With A Long Name", .appKnown = true},
        {.time = now.adding(-7200), .target = "203.0.113.9", .app = "Not identified"},
    };
    // The count in the detail is plain text that agrees with the three blocks above; nothing here
    // derives it from them.
    const StatusMenu::State on{.title = "Filter on", .detail = "White list · 3 blocked today",
                               .protection = Protection::on, .look = Look::on};
    build(on);
    shoot(menu, "sites");
    tearDown();

    // The main menu is hidden by now, but its items and their submenus last until the next build,
    // so a submenu can be popped up and saved by itself.
    QMenu* site = submenuOf("Streaming");
    ASSERT_NE(site, nullptr);
    site->popup(QPoint(0, 0));
    testsupport::saveScreenshots(*site, "menu", "site-submenu");
    site->hide();
    QMenu* block = submenuOf("tracker.example");
    ASSERT_NE(block, nullptr);
    block->popup(QPoint(0, 0));
    testsupport::saveScreenshots(*block, "menu", "block-submenu");
    block->hide();

    // With the sites gone and the blocks kept, the second build shows the blocks without site
    // rows. The submenu pointers above belong to the earlier build and are not used after this.
    model.sites = {};
    build(on);
    shoot(menu, "blocks");
    tearDown();
}

}  // namespace
}  // namespace fenwarden
