/*
 * Builds the status menu from chosen states and model contents, then compares what came out with
 * expected outlines. A menu is flattened into strings that name the kind of each item, so order,
 * separators and submenus are checked in one comparison. Items are then looked up by text to check
 * their selectors, their objects and, by triggering them, what reaches a recording target. Model,
 * target and menu live together in one world that is rebuilt in place, so leftovers of an earlier
 * build would show up in the next outline.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Before Qt's headers, whose "emit" keyword the logger's member would meet.
#include "Fenwarden/Bridge/BridgeFixture.h"

#include <QMenu>
#include <QWidgetAction>

#include "Fenwarden/Core/AppNames.h"
#include "Fenwarden/StatusMenu/StatusMenuState.h"
#include "Fenwarden/StatusMenu/Views/BlockMenuRow.h"
#include "Fenwarden/StatusMenu/Views/NoteMenuRow.h"
#include "Fenwarden/StatusMenu/Views/SiteMenuRow.h"
#include "Fenwarden/StatusMenu/Views/StatusMenuView.h"
#include "Fenwarden/StatusMenu/Views/TitleMenuRow.h"

namespace fenwarden {
namespace {

using Protection = StatusMenu::State::Protection;
using Look = StatusMenu::Look;
using Selector = StatusMenuTarget::Selector;
using IPProblem = UIModel::IPProblem;
using Reason = BlockRecord::Reason;

// Records the actions the menu sends.
class RecordingTarget final : public StatusMenuTarget {
public:
    // Keeps the order of the calls, so a test can compare the whole list at once and notice an
    // extra or missing send.
    void performMenuAction(Selector selector, const MenuObject& object) override { sent.emplace_back(selector, object); }
    std::vector<std::pair<Selector, MenuObject>> sent;
};

// Gives the row widget behind an item, or nullptr when the item is a plain action, has no widget
// or holds another kind of row. The tests use it both to recognise a kind and to reach the row.
template <typename Row>
Row* rowOf(QAction* item) {
    auto* shown = qobject_cast<QWidgetAction*>(item);
    return shown ? dynamic_cast<Row*>(shown->defaultWidget()) : nullptr;
}

// One line a item: "-" for a separator, "[kind] text" for a row, the title
// and ">" for a submenu.
std::vector<std::string> outline(const QMenu& menu) {
    std::vector<std::string> lines;
    for (QAction* item : menu.actions()) {
        std::string line;
        // The order matters from the specific to the general. Every custom row sits in a
        // QWidgetAction, so the bare cast further down must come after the known row types, or
        // each of them would be called a header.
        if (item->isSeparator()) {
            line = "-";
        } else if (rowOf<TitleMenuRow>(item)) {
            line = "[title] " + item->text().toStdString();
        } else if (auto* note = rowOf<NoteMenuRow>(item)) {
            line = "[note] " + note->titleLabel().text().toStdString();
        } else if (auto* site = rowOf<SiteMenuRow>(item)) {
            line = "[site] " + site->name();
        } else if (rowOf<BlockMenuRow>(item)) {
            line = "[block] " + item->text().toStdString();
        } else if (qobject_cast<QWidgetAction*>(item)) {
            line = "[header] " + item->text().toStdString();
        } else {
            line = item->text().toStdString();
        }
        // Added after the kind is settled, so a row with a submenu gets it too, as in "[site]
        // news.example >".
        if (item->menu()) line += " >";
        lines.push_back(line);
    }
    return lines;
}

// Compares the full text and gives the first match, or nullptr when there is none. Only this
// menu's own items are searched; an item of a submenu is found by passing that submenu.
QAction* itemNamed(const QMenu& menu, const std::string& text) {
    for (QAction* item : menu.actions()) {
        if (item->text().toStdString() == text) return item;
    }
    return nullptr;
}

// The members are destroyed in reverse order, so the menu and its items go before the target and
// the model they were built from.
struct MenuWorld {
    // Gives the model the bridge as its actions. The end of the Blocks test takes it away again to
    // see which items depend on it.
    MenuWorld() { world.bridge->model.actions = world.bridge; }

    // Fills the same menu every time. A test may call it repeatedly after changing the model, and
    // sees only the items of the latest build.
    void build(const StatusMenu::State& state) { StatusMenu::build(menu, state, model(), target); }
    UIModel& model() { return world.bridge->model; }

    testing::BridgeWorld world;
    std::shared_ptr<RecordingTarget> target = std::make_shared<RecordingTarget>();
    QMenu menu;
};

// A state without problem, fixes or subject; tests that need those set them on the result.
StatusMenu::State state(Protection protection) {
    return {.title = "Filter on", .detail = "Blocked today: 3", .protection = protection, .look = Look::on};
}

TEST(MenuBuildTest, Order) {
    MenuWorld world;
    Site site{.host = "news.example"};
    const std::vector<std::string> tail{"-", "Settings…", "Help >", "-", "Quit Fenwarden"};
    // Appends the closing items that every state shares, so a case lists only what differs. Even
    // the unavailable state keeps Settings, Help and Quit.
    const auto with = [&tail](std::vector<std::string> lines) {
        lines.insert(lines.end(), tail.begin(), tail.end());
        return lines;
    };
    struct Case {
        const char* name;
        StatusMenu::State state;
        std::vector<Site> sites;
        std::vector<std::string> lines;
    };
    StatusMenu::State problem = state(Protection::paused);
    // The problem becomes a note under the title and its fixes become plain items after it. The
    // subject is not shown in the outline; it is what a fix sends as its object.
    problem.problem = StatusMenu::State::Problem{"Proxy in use", "Connections pass a proxy"};
    problem.fixes = {{"Allow", Selector::allowSecureConnectionApp}, {"Ignore", Selector::ignoreSecureConnectionApp}};
    problem.subject = "org.example.vpn";
    // The sites section needs at least one site, and the unavailable state drops the blocks and
    // the filter items. Pausing is offered only while on: paused shows Resume instead, and off has
    // just Turn On.
    const Case cases[] = {
        {"on, no sites", state(Protection::on), {},
         with({"[title] Filter on", "-", "[header] Recent Blocks", "[note] No blocks", "-", "Pause Filter >",
               "Turn Off Filter"})},
        {"paused with a problem and sites", problem, {site},
         with({"[title] Filter on", "[note] Proxy in use", "Allow", "Ignore", "-", "[header] External IP Address",
               "[note] You're offline", "[site] news.example >", "Refresh", "-", "[header] Recent Blocks",
               "[note] No blocks", "-", "Resume Filter", "Turn Off Filter"})},
        {"off", state(Protection::off), {}, with({"[title] Filter on", "-", "[header] Recent Blocks", "[note] No blocks",
                                                  "-", "Turn On Filter"})},
        {"unavailable", state(Protection::unavailable), {site},
         with({"[title] Filter on", "-", "[header] External IP Address", "[note] You're offline",
               "[site] news.example >", "Refresh"})},
        {"unavailable, no sites", state(Protection::unavailable), {}, with({"[title] Filter on"})},
    };
    // The model holds these for every case. The first names no site and shows as a note above the
    // sites; the other two belong to a site and must not appear at this level. Without sites, the
    // offline note is left out as well.
    world.model().ipProblems = {
        {.title = "You're offline", .kind = IPProblem::Offline{}},
        {.title = "Couldn't check news.example", .site = site.id, .kind = IPProblem::Failed{}},
        {.title = "Another country", .site = site.id, .kind = IPProblem::Outside{.country = "FR"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world.model().sites = c.sites;
        world.build(c.state);
        EXPECT_EQ(outline(world.menu), c.lines);
        // titleRow() takes no menu, so after each build it has to point at the row just made, not
        // at one from the build before.
        EXPECT_EQ(StatusMenu::titleRow(), rowOf<TitleMenuRow>(world.menu.actions().front()));
    }

    // Shortcuts, and what the items send.
    world.model().sites = {site};
    // The last case above had no sites and so no Refresh item; this build brings back the sites
    // section and the fixes.
    world.build(problem);
    EXPECT_EQ(itemNamed(world.menu, "Refresh")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_R));
    EXPECT_EQ(itemNamed(world.menu, "Settings…")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    EXPECT_EQ(itemNamed(world.menu, "Quit Fenwarden")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    itemNamed(world.menu, "Ignore")->trigger();
    itemNamed(world.menu, "Quit Fenwarden")->trigger();
    // A fix carries the state's subject as its object, while Quit carries an empty one.
    const std::vector<std::pair<Selector, MenuObject>> sent{
        {Selector::ignoreSecureConnectionApp, std::string("org.example.vpn")}, {Selector::quit, {}}};
    EXPECT_EQ(world.target->sent, sent);

    world.build(state(Protection::on));
    const QMenu* pause = itemNamed(world.menu, "Pause Filter")->menu();
    std::vector<MenuObject> seconds;
    for (QAction* item : pause->actions()) {
        EXPECT_EQ(menuItemSelector(*item), Selector::pause);
        seconds.push_back(menuItemObject(*item));
    }
    // All three items share one selector, and the number of seconds alone tells them apart: 300 is
    // five minutes and 3600 an hour.
    EXPECT_EQ(seconds, (std::vector<MenuObject>{int64_t(300), int64_t(3600), int64_t(0)}));
    const QMenu* help = itemNamed(world.menu, "Help")->menu();
    EXPECT_EQ(outline(*help), (std::vector<std::string>{"Report a Problem…", "Check for Updates…", "About Fenwarden"}));

    // Once the target is gone, items send nothing.
    world.target.reset();
    // The check is that this call returns without reaching the destroyed target; no list is left
    // to compare.
    itemNamed(world.menu, "Quit Fenwarden")->trigger();
}

// One menu shows nine sites, each in a different situation, so a mix-up between neighbouring rows
// would be seen too. What a row shows depends on the site's address state, on whether an IP
// problem names the site, and on whether the site has a name of its own.
TEST(MenuBuildTest, Sites) {
    MenuWorld world;
    Site checking{.host = "a.example"};
    Site failed{.host = "b.example", .name = "Bank"};
    Site warnedFailure{.host = "c.example"};
    Site unavailable{.host = "d.example"};
    Site closed{.host = "e.example"};
    Site found{.host = "f.example"};
    Site rotating{.host = "g.example"};
    Site outside{.host = "h.example", .name = "Shop"};
    Site unknown{.host = "i.example"};
    const IPInfo german{.ip = "192.0.2.1", .country = "DE", .org = "Example Net"};
    // Same address data but with several countries. The row then lists them all and passes no code
    // for a flag: "Germany, France" with "".
    IPInfo turns = german;
    turns.countries = std::vector<std::string>{"DE", "FR"};
    const CountryRule rule{.kind = CountryRule::Kind::only, .countries = {"FR"}};
    world.model().sites = {checking, failed, warnedFailure, unavailable, closed, found, rotating, outside, unknown};
    // The first site has no entry here, and a missing entry reads as still checking. The last one
    // was found but has neither address nor country, which reads as an unknown country.
    world.model().addresses = {
        {failed.id, AddressState::failed()},
        {warnedFailure.id, AddressState::failed()},
        {unavailable.id, AddressState::unavailable()},
        {closed.id, AddressState::closed()},
        {found.id, AddressState::found(german)},
        {rotating.id, AddressState::found(turns)},
        {outside.id, AddressState::found(german)},
        {unknown.id, AddressState::found({.ip = ""})},
    };
    // Two sites failed alike, but only the one with a problem here gets the warning sign. The same
    // goes for the two sites found in Germany: the rule makes one of them a warning.
    world.model().ipProblems = {
        {.title = "Couldn't check", .site = warnedFailure.id, .kind = IPProblem::Failed{}},
        {.title = "Shop sees Germany", .site = outside.id, .kind = IPProblem::Outside{.country = "DE", .rule = rule}},
    };
    world.build(state(Protection::on));
    // Taken from the rule itself, so the test checks where the summary appears and not how it is
    // worded.
    const std::string expected = "Expected: " + rule.summary();
    struct Case {
        // A reference to the local site above. The model has copies, which match it through the
        // id.
        const Site& site;
        SiteRowRight right;
        // Used for both the item's text and the row's accessible name. It can say more than the
        // row shows: the unavailable site has a full sentence here, and the warned one adds the
        // expected country.
        std::string label;
        bool middle;
    };
    const Case cases[] = {
        {checking, SiteRowRight::state("Checking…", false), "a.example, Checking…", true},
        {failed, SiteRowRight::state("Couldn't check", false), "Bank, Couldn't check", false},
        {warnedFailure, SiteRowRight::state("Couldn't check", true), "c.example, Couldn't check", true},
        {unavailable, SiteRowRight::state("Unavailable", false),
         "d.example, The site is unavailable without a secure connection", true},
        {closed, SiteRowRight::state("Blocked by the filter", false), "e.example, Blocked by the filter", true},
        {found, SiteRowRight::country("Germany", "DE", false), "f.example, Germany", true},
        {rotating, SiteRowRight::country("Germany, France", "", false), "g.example, Germany, France", true},
        {outside, SiteRowRight::country("Germany", "DE", true), "Shop, Germany, " + expected, false},
        {unknown, SiteRowRight::state("Country unknown", false), "i.example, Country unknown", true},
    };
    // Keyed by the shown name, which is the user's name if there is one: the site at b.example is
    // found under "Bank". Looking up a name that has no row inserts a null pointer, which the
    // assertion in the loop catches.
    std::map<std::string, QAction*> items;
    for (QAction* item : world.menu.actions()) {
        if (auto* row = rowOf<SiteMenuRow>(item)) items[row->name()] = item;
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.site.host);
        QAction* item = items[c.site.title()];
        ASSERT_NE(item, nullptr);
        const auto* row = rowOf<SiteMenuRow>(item);
        EXPECT_EQ(row->right(), c.right);
        EXPECT_EQ(item->text().toStdString(), c.label);
        EXPECT_EQ(row->accessibleName().toStdString(), c.label);
        // A host is cut in the middle, a name of the user's at its end.
        EXPECT_EQ(row->cutsInMiddle(), c.middle);
        ASSERT_NE(item->menu(), nullptr);
        EXPECT_TRUE(item->isEnabled());
        // Only a found address can be copied.
        const bool copies = c.right.kind == SiteRowRight::Kind::country;
        EXPECT_EQ(itemNamed(*item->menu(), "Copy IP Address") != nullptr, copies);
        // Opening needs the host, while changing the condition refers to the site by its id.
        EXPECT_EQ(menuItemObject(*itemNamed(*item->menu(), "Open Site")), MenuObject(c.site.host));
        EXPECT_EQ(menuItemObject(*itemNamed(*item->menu(), "Change Condition…")), MenuObject(c.site.id));
    }

    // The failing site's submenu warns and names what was expected.
    const QMenu& shop = *items["Shop"]->menu();
    // Stays false both when the note is missing and when it is there without the 16-pixel warning
    // sign.
    bool warned = false;
    for (QAction* item : shop.actions()) {
        if (auto* note = rowOf<NoteMenuRow>(item); note && note->titleLabel().text().toStdString() == expected) {
            warned = note->signSize() == 16;
        }
    }
    EXPECT_TRUE(warned);
    EXPECT_EQ(menuItemObject(*itemNamed(shop, "Copy IP Address")), MenuObject(std::string("192.0.2.1")));
    // The unavailable site says so in its submenu.
    EXPECT_EQ(outline(*items["d.example"]->menu()),
              (std::vector<std::string>{"[note] The site is unavailable without a secure connection", "-", "Open Site",
                                        "Change Condition…"}));
}

// A record stamped with the current time. The defaults describe an ordinary block in allowlist
// mode, so a case spells out only what makes it different.
BlockRecord block(std::string target, Reason reason = Reason::noSecureConnection,
                  Policy::ListMode mode = Policy::ListMode::allowlist) {
    return {.time = platform::now(), .target = std::move(target), .app = "Browser", .reason = reason, .listMode = mode};
}

std::vector<std::string> blockRows(const QMenu& menu) {
    std::vector<std::string> rows;
    for (QAction* item : menu.actions()) {
        if (rowOf<BlockMenuRow>(item)) rows.push_back(item->text().toStdString());
    }
    return rows;
}

TEST(MenuBuildTest, Blocks) {
    MenuWorld world;
    // Repeated targets fold into one row and at most three rows are shown: a, a, b, c, d gives a,
    // b, c, and d falls off the end.
    world.model().blocks = {block("a"), block("a"), block("b"), block("c"), block("d")};
    world.build(state(Protection::on));
    EXPECT_EQ(blockRows(world.menu), (std::vector<std::string>{"a", "b", "c"}));
    // Folding is not limited to neighbours: the second a comes after b and is still dropped, and
    // the first one keeps its place.
    world.model().blocks = {block("a"), block("b"), block("a")};
    world.build(state(Protection::on));
    EXPECT_EQ(blockRows(world.menu), (std::vector<std::string>{"a", "b"}));

    FilterSettings& settings = *world.world.settings;
    Site watched{.host = "shop.example"};
    world.model().sites = {watched};
    BlockRecord launched = block("launched.example", Reason::denied);
    // The rule set further down is for "x.y.z", which covers this longer identifier that starts
    // with it. "q.r" in the next record is not covered, so that record gets no launcher items.
    launched.launchedBy = "x.y.z.w";
    launched.appID = "org.example.child";
    BlockRecord notRuled = launched;
    notRuled.target = "other.example";
    notRuled.launchedBy = "q.r";
    notRuled.reason = Reason::siteNotMet;
    notRuled.site = "shop.example";
    // The record names a site that the model does not watch, so there is no condition to change
    // and only copying remains.
    BlockRecord unwatched = block("gone.example", Reason::siteUnverified);
    unwatched.site = "gone.example";
    const auto allow = [](std::string shown) { return "Allow " + shown; };
    // Looked up the same way for the expectation, so the test does not depend on what name an
    // identifier resolves to on the machine.
    const std::string launcher = AppNames::found("x.y.z.w").name;
    struct Case {
        const char* name;
        Policy::ListMode mode;
        BlockRecord record;
        std::vector<std::string> submenu;
    };
    const Case cases[] = {
        {"white list", Policy::ListMode::allowlist, block("www.News.example"),
         {allow("news.example"), "Copy Address"}},
        {"excluded", Policy::ListMode::allowlist, block("a.example", Reason::excluded),
         {allow("a.example"), "Copy Address"}},
        {"recorded in the other mode", Policy::ListMode::allowlist,
         block("a.example", Reason::bypassed, Policy::ListMode::blocklist), {"Copy Address"}},
        {"black list entry", Policy::ListMode::blocklist,
         block("www.example.com", Reason::noSecureConnection, Policy::ListMode::blocklist),
         {"Remove example.com from the black list", "Copy Address"}},
        {"black list, nothing covers", Policy::ListMode::blocklist,
         block("other.org", Reason::noSecureConnection, Policy::ListMode::blocklist), {"Copy Address"}},
        {"always blocked", Policy::ListMode::allowlist, block("a.example", Reason::closed), {"Copy Address"}},
        {"launcher rule", Policy::ListMode::allowlist, launched,
         {"[note] Launched by " + launcher, "Don't Apply the Rule of " + launcher + " to This Program", "Copy Address"}},
        {"no launcher rule, a watched site", Policy::ListMode::allowlist, notRuled,
         {"Change Condition…", "Copy Address"}},
        {"a site no longer watched", Policy::ListMode::allowlist, unwatched, {"Copy Address"}},
    };
    settings.setDeniedApps({"x.y.z"});
    settings.setLauncherRule("x.y.z", true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Settings and model each hold a list mode. Both are set before the build so that they
        // agree, and the entries are written anew for each case.
        settings.listMode = c.mode;
        settings.setEntries({"example.com"}, false);
        world.model().listMode = c.mode;
        world.model().blocks = {c.record};
        world.build(state(Protection::on));
        QAction* item = itemNamed(world.menu, c.record.target);
        ASSERT_NE(item, nullptr);
        ASSERT_NE(item->menu(), nullptr);
        EXPECT_EQ(outline(*item->menu()), c.submenu);
        EXPECT_EQ(menuItemObject(*itemNamed(*item->menu(), "Copy Address")), MenuObject(c.record.target));
        for (QAction* action : item->menu()->actions()) {
            const auto selector = menuItemSelector(*action);
            if (selector == Selector::allowSite || selector == Selector::unblockSite) {
                EXPECT_EQ(menuItemObject(*action), MenuObject(c.record.target));
            }
            if (selector == Selector::exemptFromLauncher) {
                // The whole record travels here, since the exemption concerns a launcher and a
                // program, not just an address.
                EXPECT_EQ(menuItemObject(*action), MenuObject(c.record));
            }
            if (selector == Selector::changeCondition) {
                // The record stores a host, but the item sends the id of the watched site with
                // that host.
                EXPECT_EQ(menuItemObject(*action), MenuObject(watched.id));
            }
        }
    }

    // Without the bridge, no black-list or launcher items.
    world.model().actions.reset();
    // The launcher case above had this same record and offered the launcher items, so their
    // absence now comes from the missing actions alone.
    world.model().blocks = {launched};
    world.build(state(Protection::on));
    EXPECT_EQ(outline(*itemNamed(world.menu, "launched.example")->menu()), (std::vector<std::string>{"Copy Address"}));
}

}  // namespace
}  // namespace fenwarden
