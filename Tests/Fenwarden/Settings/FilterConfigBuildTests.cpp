/*
 * Turns differently arranged stores into the configuration handed to the filter and compares the
 * whole of it with what is expected. Both tests are tables whose rows start from a new fixture, so
 * nothing carries over between rows. The first covers where texts, switches and program rules come
 * from. The second follows the list mode from stored values through a start, an edit and the
 * delayed notice to another start. Stored values must be in place before the store is made,
 * because it reads them while starting.
 */
#include "Fenwarden/Settings/FilterSettings.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string_view>

#include "Fenwarden/Settings/SettingsFixture.h"

using fenwarden::FilterConfig;
using fenwarden::FilterSettings;
using fenwarden::LaunchedRules;
using testsupport::makeLink;
using testsupport::SettingsFixture;
using ListMode = fenwarden::Policy::ListMode;

namespace {

const std::string first = "https://lists.example/first";
const std::string second = "https://lists.example/second";

}  // namespace

TEST(FilterConfigBuildTest, EachFieldComesFromItsSource) {
    struct Row {
        const char* name;
        std::function<void(FilterSettings&)> arrange;
        std::function<void(FilterConfig&)> expected;  // changes from a fresh store's configuration
    };
    const Row rows[] = {
        {"a fresh store", [](FilterSettings&) {}, [](FilterConfig&) {}},
        {"lists joined without a final line break",
         [](FilterSettings& s) {
             s.ownList = {"x.example", "y.example"};
             s.blockList = {"b.example"};
             s.closedList = {"c.example", "10.0.0.0/8"};
         },
         [](FilterConfig& c) {
             c.listText = "x.example\ny.example";
             c.blockText = "b.example";
             c.closedText = "c.example\n10.0.0.0/8";
         }},
        {"switches and mode",
         [](FilterSettings& s) {
             s.listMode = ListMode::blocklist;
             s.setCheckRoutes(false);
             s.setCheckLookups(false);
             s.setAllowServer(false);
             s.setTrafficStatistics(true);
             s.setAddressStatistics(true);
             s.setSplitRoutes(true);
         },
         [](FilterConfig& c) {
             c.listMode = ListMode::blocklist;
             c.checkRoutes = c.checkLookups = c.allowServer = false;
             c.trafficStatistics = c.addressStatistics = c.splitRoutes = true;
         }},
        {"a disabled subscription gives nothing",
         [](FilterSettings& s) {
             // The entries are there, yet linkListText stays empty: being enabled decides, not
             // having entries.
             auto disabled = makeLink(first);
             disabled.enabled = false;
             s.links = {disabled};
             s.linkEntries = {{first, {"a.example"}}};
         },
         [](FilterConfig&) {}},
        {"the first of two has no entries yet",
         [](FilterSettings& s) {
             // A link without entries still takes its place in the joined text: an empty part, a
             // line break, then the second link's two lines. That is why the text begins with a
             // line break.
             s.links = {makeLink(first), makeLink(second)};
             s.linkEntries = {{second, {"a.example", "b.example"}}};
         },
         [](FilterConfig& c) { c.linkListText = "\na.example\nb.example"; }},
        {"each kind to its own text",
         [](FilterSettings& s) {
             // Both links carry the blocklist mode; the closed mark on the second outweighs it and
             // sends b.example to the closed text.
             s.links = {makeLink(first, ListMode::blocklist), makeLink(second, ListMode::blocklist, true)};
             s.linkEntries = {{first, {"a.example"}}, {second, {"b.example"}}};
         },
         [](FilterConfig& c) {
             c.linkBlockText = "a.example";
             c.linkClosedText = "b.example";
         }},
        {"excluded entries are left out, sources are not merged",
         [](FilterSettings& s) {
             auto excluding = makeLink(first);
             // removed takes b.example out of this link's entries. a.example is in the own list as
             // well and stays in both texts, since duplicates are not looked for across sources.
             excluding.removed = {"b.example"};
             s.ownList = {"a.example"};
             s.links = {excluding};
             s.linkEntries = {{first, {"a.example", "b.example", "c.example"}}};
         },
         [](FilterConfig& c) {
             c.listText = "a.example";
             c.linkListText = "a.example\nc.example";
         }},
        {"launcher rules only of programs denied now, no empty exceptions",
         [](FilterSettings& s) {
             // The result keeps the order of the launcher rules, a then b, not that of deniedApps.
             // gone drops out because it isn't denied, and the exceptions of a drop out because
             // they are empty.
             s.deniedApps = {"b", "a"};
             s.launched = LaunchedRules{{"gone", "a", "b"}, {{"gone", {"x"}}, {"a", {}}, {"b", {"y"}}}};
         },
         [](FilterConfig& c) {
             c.deniedApps = {"b", "a"};
             c.deniedLaunched = {"a", "b"};
             c.deniedLaunchedExcept = {{"b", {"y"}}};
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SettingsFixture fixture;
        auto settings = fixture.makeSettings();
        row.arrange(*settings);
        // No list mode until one is chosen: a fresh store names none.
        FilterConfig expected;
        row.expected(expected);
        // Whole configurations are compared, so a row also fails when a field it doesn't mention
        // changes.
        EXPECT_EQ(settings->config(), expected);
        EXPECT_EQ(settings->config().mode, fenwarden::Policy::Mode::enforce);
    }
}

// The filter stays at "no list chosen yet" until the user chooses: a mode is
// named once it was switched to, kept by going on in setup, stored by an
// earlier start, or setup was done before the choice was recorded. A choice
// made now goes to the filter, and a later start reads it.
TEST(FilterConfigBuildTest, NamesAListModeOnlyOnceOneIsChosen) {
    struct Row {
        const char* name;
        std::function<void(platform::UserDefaults&)> stored;
        std::function<void(FilterSettings&)> arrange;
        std::optional<ListMode> expected;
        bool announced;  // a configuration goes to the filter
    };
    // A generic lambda fits both function types of a row, the one taking the defaults and the one
    // taking the settings.
    const auto nothing = [](auto&) {};
    const Row rows[] = {
        {"nothing chosen", nothing, nothing, std::nullopt, false},
        {"the black list switched to", nothing, [](FilterSettings& s) { s.switchListMode(ListMode::blocklist); },
         ListMode::blocklist, true},
        {"the white list kept", nothing, [](FilterSettings& s) { s.keepListMode(); }, ListMode::allowlist, true},
        {"kept after a switch stays the switch",
         nothing,
         [](FilterSettings& s) {
             // The two calls come without time passing between them, so they end in a single
             // notice.
             s.switchListMode(ListMode::blocklist);
             s.keepListMode();
         },
         ListMode::blocklist, true},
        {"stored by an earlier start",
         [](platform::UserDefaults& d) { d.set("listMode", platform::DefaultsValue(std::string("allowlist"))); },
         [](FilterSettings& s) { s.keepListMode(); }, ListMode::allowlist, false},
        {"setup done before", [](platform::UserDefaults& d) { d.set("setupDone", platform::DefaultsValue(true)); },
         nothing, ListMode::allowlist, false},
        {"setup not done", [](platform::UserDefaults& d) { d.set("setupDone", platform::DefaultsValue(false)); },
         nothing, std::nullopt, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SettingsFixture fixture;
        row.stored(*fixture.defaults);
        auto settings = fixture.makeSettings();
        int changes = 0;
        // Hooked up before arrange, so a notice that the start left pending would be counted too
        // and fail the rows that expect none.
        settings->onChange = [&] { ++changes; };
        row.arrange(*settings);
        EXPECT_EQ(settings->config().listMode, row.expected);
        // Notices wait 0.8 seconds; without moving the clock the count would be zero in all rows.
        fixture.time.advance(1);
        EXPECT_EQ(changes, row.announced ? 1 : 0);
        // The second store must find the same answer in the stored values. For the rows without a
        // choice this also shows that the first start didn't record one by itself.
        fixture.reopenDefaults();
        EXPECT_EQ(fixture.makeSettings()->config().listMode, row.expected);
    }
}
