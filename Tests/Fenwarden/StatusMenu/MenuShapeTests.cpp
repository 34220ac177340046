/*
 * These tests pin down which facts go into the text that `StatusMenu::shape` builds from a `State`
 * and a `UIModel`. Each row takes a freshly filled menu, edits one thing through small helper
 * lambdas, and compares the new shape with that of an unedited menu. Further tests cover what the
 * shape is built on: the line of a site and the choice of recent blocks. The last test asks a
 * bridge with real settings which launcher rule applies to a blocked record, so there the order of
 * settings calls matters.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fenwarden/Bridge/BridgeFixture.h"
#include "Fenwarden/StatusMenu/StatusMenuState.h"

namespace fenwarden {
namespace {

using Look = StatusMenu::Look;
using Protection = StatusMenu::State::Protection;
using Selector = StatusMenuTarget::Selector;
using IPProblem = UIModel::IPProblem;

BlockRecord block(std::string target, std::string app) {
    return {.target = std::move(target), .app = std::move(app)};
}

// A menu with something in every part the shape reads.
struct Menu {
    // The rows index into this content: one address entry, one problem of kind `Outside`, two
    // fixes and four block records. Removing or reordering any of it can make a row read a missing
    // element or edit something other than its name says.
    Menu() {
        state = {.title = "Filter on",
                 .detail = "Blocked today: 3",
                 .problem = StatusMenu::State::Problem{"Proxy", "A proxy is in use"},
                 .fixes = {{"Allow", Selector::allowSecureConnectionApp}, {"Ignore", Selector::ignoreSecureConnectionApp}},
                 .subject = "org.example.vpn",
                 .protection = Protection::on,
                 .look = Look::on};
        Site site{.host = "news.example", .name = "News"};
        // This site has neither a name nor an address entry, so the shape also has to cope with a
        // site that has only a host.
        Site other{.host = "shop.example"};
        model.sites = {site, other};
        model.addresses = {{site.id, AddressState::found({.ip = "192.0.2.1", .country = "DE", .org = "Net",
                                                          .region = "Berlin", .byServer = false})}};
        model.siteIcons = {{"news.example", platform::Bytes{1, 2}}};
        model.ipProblems = {{.title = "Site sees another country",
                             .detail = "news.example",
                             .site = site.id,
                             .kind = IPProblem::Outside{"DE", {CountryRule::Kind::only, {"FR"}}}}};
        // Four records but three different targets: the second a.example is a repeat. The recent
        // blocks are therefore a.example/Browser, b.example/Mail and c.example/Chat, at indexes 0,
        // 2 and 3.
        model.blocks = {block("a.example", "Browser"), block("a.example", "Mail"), block("b.example", "Mail"),
                        block("c.example", "Chat")};
    }

    std::string shape() const { return StatusMenu::shape(state, model); }

    StatusMenu::State state;
    UIModel model;
};

// Edits the model's copy of a published map or list and stores it back.
template <typename Value>
void edit(platform::Published<Value>& field, const std::function<void(Value&)>& change) {
    // The change works on a copy, and the field gets its new value in one assignment. Callers name
    // `Value` themselves, because a lambda passed for the `std::function` parameter gives the
    // compiler nothing to deduce it from.
    Value value = field.get();
    change(value);
    field = std::move(value);
}

TEST(MenuShapeTest, EveryShownFactChangesTheShapeAndTheDetailTextDoesNot) {
    using Change = std::function<void(Menu&)>;
    const auto found = [](const std::function<void(IPInfo&)>& change) -> Change {
        // `change` is captured by value, since the returned function runs later, in the loop, when
        // the argument of this helper is gone. The other helpers do the same.
        return [change](Menu& menu) {
            edit<std::map<platform::UUID, AddressState>>(menu.model.addresses, [&](auto& addresses) {
                // `get_if` gives null when the entry holds another state, so this helper needs the
                // found address that `Menu` starts with.
                change(*std::get_if<IPInfo>(&addresses.begin()->second.state));
            });
        };
    };
    const auto address = [](AddressState state) -> Change {
        // Replaces the whole state of the entry instead of one field of a found address, for the
        // states that carry no `IPInfo`.
        return [state](Menu& menu) {
            edit<std::map<platform::UUID, AddressState>>(menu.model.addresses,
                                                         [&](auto& addresses) { addresses.begin()->second = state; });
        };
    };
    const auto problem = [](const std::function<void(IPProblem&)>& change) -> Change {
        return [change](Menu& menu) {
            edit<std::vector<IPProblem>>(menu.model.ipProblems, [&](auto& problems) { change(problems[0]); });
        };
    };
    const auto outside = [problem](const std::function<void(IPProblem::Outside&)>& change) -> Change {
        // `std::get` throws if the problem is of another kind. This works because `Menu` starts
        // with `Outside` and every row gets its own menu.
        return problem([change](IPProblem& p) { change(std::get<IPProblem::Outside>(p.kind)); });
    };
    const auto blocks = [](const std::function<void(std::vector<BlockRecord>&)>& change) -> Change {
        return [change](Menu& menu) { edit<std::vector<BlockRecord>>(menu.model.blocks, change); };
    };
    const auto sites = [](const std::function<void(std::vector<Site>&)>& change) -> Change {
        return [change](Menu& menu) { edit<std::vector<Site>>(menu.model.sites, change); };
    };
    // Two rows guard the borders between fields. "Proxy" with "A proxy is in use" and "Proxy A"
    // with "proxy is in use" read the same once joined by a space, and the fixes "Allow" and
    // "Ignore" joined by a comma equal the single title "Allow,Ignore". A shape that merely
    // strings texts together would miss both. The "third target" row edits index 3, because index
    // 1 repeats the first target.
    const struct {
        const char* name;
        Change change;
    } changes[] = {
        {"title", [](Menu& m) { m.state.title = "Filter off"; }},
        {"no detail", [](Menu& m) { m.state.detail.reset(); }},
        {"protection", [](Menu& m) { m.state.protection = Protection::paused; }},
        {"look", [](Menu& m) { m.state.look = Look::attention; }},
        {"problem title", [](Menu& m) { m.state.problem->title = "Other"; }},
        {"problem detail", [](Menu& m) { m.state.problem->detail = "Other"; }},
        {"no problem", [](Menu& m) { m.state.problem.reset(); }},
        {"problem words moved between title and detail",
         [](Menu& m) { m.state.problem = StatusMenu::State::Problem{"Proxy A", "proxy is in use"}; }},
        {"fix title", [](Menu& m) { m.state.fixes[1].title = "Later"; }},
        {"one fix more", [](Menu& m) { m.state.fixes.push_back({"Try Again", Selector::retryFilter}); }},
        {"two fixes as one", [](Menu& m) { m.state.fixes = {{"Allow,Ignore", Selector::allowSecureConnectionApp}}; }},
        {"subject", [](Menu& m) { m.state.subject = "org.example.other"; }},
        {"no subject", [](Menu& m) { m.state.subject.reset(); }},
        {"list mode", [](Menu& m) { m.model.listMode = Policy::ListMode::blocklist; }},
        {"site title", sites([](auto& list) { list[0].name = "Newspaper"; })},
        {"site order", sites([](auto& list) { std::swap(list[0], list[1]); })},
        {"site removed", sites([](auto& list) { list.pop_back(); })},
        {"address ip", found([](IPInfo& info) { info.ip = "192.0.2.2"; })},
        {"address country", found([](IPInfo& info) { info.country = "FR"; })},
        {"address network", found([](IPInfo& info) { info.org = "Other"; })},
        {"address region", found([](IPInfo& info) { info.region.reset(); })},
        {"address by server", found([](IPInfo& info) { info.byServer = true; })},
        {"address countries", found([](IPInfo& info) { info.countries = std::vector<std::string>{"DE", "FR"}; })},
        {"address checking", address(AddressState::checking())},
        {"address failed", address(AddressState::failed())},
        {"address unavailable", address(AddressState::unavailable())},
        {"address closed", address(AddressState::closed())},
        {"no address entry", [](Menu& m) { m.model.addresses = {}; }},
        {"icon gone", [](Menu& m) { m.model.siteIcons = {}; }},
        {"problem title of a site", problem([](IPProblem& p) { p.title = "Other"; })},
        {"problem without detail", problem([](IPProblem& p) { p.detail.reset(); })},
        {"problem kind", problem([](IPProblem& p) { p.kind = IPProblem::Failed{}; })},
        {"problem country seen", outside([](IPProblem::Outside& o) { o.country = "NL"; })},
        {"problem rule", outside([](IPProblem::Outside& o) { o.rule.kind = CountryRule::Kind::except; })},
        {"problem rule countries", outside([](IPProblem::Outside& o) { o.rule.countries.push_back("BE"); })},
        {"problem added", [](Menu& m) { m.model.ipProblems = {m.model.ipProblems.get()[0], {.title = "Offline"}}; }},
        {"program of a recent block", blocks([](auto& list) { list[0].app = "Other"; })},
        {"a new first target", blocks([](auto& list) { list.insert(list.begin(), block("d.example", "Mail")); })},
        {"third target", blocks([](auto& list) { list[3].target = "e.example"; })},
    };

    Menu base;
    const std::string shape = base.shape();
    for (const auto& row : changes) {
        SCOPED_TRACE(row.name);
        Menu menu;
        // Two menus built alike must agree before the edit, otherwise a difference afterwards
        // would prove nothing. It also means that nothing particular to one `Menu` object may
        // enter the shape.
        ASSERT_EQ(menu.shape(), shape);
        row.change(menu);
        EXPECT_NE(menu.shape(), shape);
    }

    // The counterpart: edits that must leave the shape alone. For the detail only its presence
    // counts, so "Blocked today: 4" changes nothing while the "no detail" row above does. Index 1
    // is the repeated a.example, and d.example at the end comes after three targets are already
    // taken, whereas at the front it would push c.example out.
    const struct {
        const char* name;
        Change change;
    } unseen[] = {
        {"detail text", [](Menu& m) { m.state.detail = "Blocked today: 4"; }},
        {"problem icon", [](Menu& m) { m.state.problemIcon = ProgramItem{.name = "VPN"}; }},
        {"fix action", [](Menu& m) { m.state.fixes[0].action = Selector::retryFilter; }},
        {"a later record of a shown target", blocks([](auto& list) { list[1].app = "Other"; })},
        {"a fourth target", blocks([](auto& list) { list.push_back(block("d.example", "Mail")); })},
        {"the count of a block", blocks([](auto& list) { list[0].count = 9; })},
        {"the icon of a host no site has", [](Menu& m) { edit<std::map<std::string, platform::Bytes>>(
                                                          m.model.siteIcons, [](auto& icons) { icons["x.example"]; }); }},
    };
    for (const auto& row : unseen) {
        SCOPED_TRACE(row.name);
        Menu menu;
        row.change(menu);
        // Compared with the same base shape as the first table, so an edit counts as unseen only
        // if the result equals that of an untouched menu.
        EXPECT_EQ(menu.shape(), shape);
    }
}

TEST(MenuShapeTest, SitesWithoutAnEntryAndSitesThatAreCheckingDiffer) {
    Menu checking;
    edit<std::map<platform::UUID, AddressState>>(
        checking.model.addresses, [](auto& addresses) { addresses.begin()->second = AddressState::checking(); });
    Menu missing;
    missing.model.addresses = {};
    // The site has to come from `checking`, because its id is the key of the entry in that model.
    // In `missing` the map is empty, so no id finds anything there.
    const Site site = checking.model.sites.get()[0];
    EXPECT_NE(StatusMenu::siteLine(site, checking.model), StatusMenu::siteLine(site, missing.model));
}

TEST(MenuShapeTest, RecentBlocksAreTheFirstRecordOfTheFirstThreeTargets) {
    const auto targets = [](const std::vector<BlockRecord>& blocks) {
        std::vector<std::string> found;
        // Target and program are joined so that one comparison shows both which targets were
        // picked and which record stood for each.
        for (const auto& record : StatusMenu::distinctTargets(blocks)) found.push_back(record.target + "/" + record.app);
        return found;
    };
    // The second "a" is skipped without using up a place, so "c" still fits as the third target
    // and "d" is left out.
    EXPECT_EQ(targets({block("a", "1"), block("a", "2"), block("b", "3"), block("c", "4"), block("d", "5")}),
              (std::vector<std::string>{"a/1", "b/3", "c/4"}));
    // The repeat need not be adjacent: "a/3" is dropped although "b" stands between, and fewer
    // than three targets give a shorter list.
    EXPECT_EQ(targets({block("a", "1"), block("b", "2"), block("a", "3")}), (std::vector<std::string>{"a/1", "b/2"}));
    EXPECT_TRUE(targets({}).empty());
}

TEST(MenuShapeTest, TheLongestLauncherRuleThatCoversTheLauncherWins) {
    testing::BridgeWorld world;
    auto& settings = *world.settings;
    const auto denied = [](std::string launchedBy) {
        // The launcher is what the rules are matched against; `appID` is a different program. In
        // the "no launcher" row the rule "x.y" would cover the `appID` "x.y.z", yet the answer is
        // empty.
        return BlockRecord{.target = "a.example", .reason = BlockRecord::Reason::denied, .appID = "x.y.z.w.child",
                           .launchedBy = std::move(launchedBy)};
    };
    // A rule covers a launcher that equals it or continues it after a dot. For "x.y.z.w" both
    // "x.y" and "x.y.z" match and the longer wins; "x.y.zz" differs in its third part, "x.y.z.w.v"
    // is longer than the launcher, and "x.y.z.w." has a dot with nothing after it.
    const struct {
        const char* name;
        std::vector<std::string> rules;
        BlockRecord record;
        std::optional<std::string> rule;
    } rows[] = {
        {"the longer of two covering rules", {"x.y", "x.y.z", "x.y.zz", "x.y.z.w.v"}, denied("x.y.z.w"), "x.y.z"},
        {"a rule of the launcher itself", {"x.y", "x.y.z.w"}, denied("x.y.z.w"), "x.y.z.w"},
        {"only rules that share a prefix of letters", {"x.y.zz", "x.y.z.w.v", "x.y.z.w."}, denied("x.y.z.w"), std::nullopt},
        {"no launcher", {"x.y"}, {.reason = BlockRecord::Reason::denied, .appID = "x.y.z"}, std::nullopt},
        {"another reason", {"x.y"}, [&] {
             // Same launcher and a covering rule, so the reason alone decides that there is no
             // answer.
             auto record = denied("x.y.z.w");
             record.reason = BlockRecord::Reason::closed;
             return record;
         }(), std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // All rows share one world, so this call must put the earlier rows' programs out of play.
        // Otherwise the third row would still find "x.y.z.w" from the second.
        settings.setDeniedApps(row.rules);
        for (const auto& rule : row.rules) settings.setLauncherRule(rule, true);
        EXPECT_EQ(world.bridge->launcherRule(row.record), row.rule);
    }

    // A rule counts only while its program is denied.
    settings.setDeniedApps({"x.y.z"});
    settings.setLauncherRule("x.y.z", true);
    settings.setLauncherRule("x.y", true);
    EXPECT_EQ(world.bridge->launcherRule(denied("x.y.z.w")), "x.y.z");
    // "x.y.z" is no longer denied. If its old rule still counted it would win as the longer one,
    // so the answer "x.y" shows that it does not.
    settings.setDeniedApps({"x.y"});
    settings.setLauncherRule("x.y", true);
    EXPECT_EQ(world.bridge->launcherRule(denied("x.y.z.w")), "x.y");
    // The program stays denied here; being denied without the rule switched on is not enough.
    settings.setLauncherRule("x.y", false);
    EXPECT_EQ(world.bridge->launcherRule(denied("x.y.z.w")), std::nullopt);
}

}  // namespace
}  // namespace fenwarden
