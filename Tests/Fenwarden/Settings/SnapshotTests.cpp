/*
 * Checks the snapshot of all filter settings as a value: reading it from JSON, writing it,
 * reducing it to what applies, and the small static helpers for removing and restoring list
 * entries. Reading is lenient at each level, so a faulty key falls back to its default while its
 * neighbours are kept; a value that is not an object gives no snapshot. These tests build
 * snapshots directly and need no settings store, files or clock; the shared fixture header
 * supplies makeLink and the JSON printing of failures.
 */
#include "Fenwarden/Settings/Snapshot.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Fenwarden/Settings/SettingsFixture.h"

using fenwarden::FilterSettings;
using fenwarden::LaunchedRules;
using fenwarden::ListLink;
using nlohmann::json;
using testsupport::makeLink;
using Snapshot = FilterSettings::Snapshot;
using ListMode = fenwarden::Policy::ListMode;

namespace {

// Each call draws a new random id, so tests using this compare urls and not whole records.
json linkJSON(std::string url) { return makeLink(std::move(url), ListMode::allowlist, false); }

}  // namespace

TEST(SnapshotTest, ReadsEachKeyOnItsOwn) {
    Snapshot blackOnly;
    blackOnly.listMode = ListMode::blocklist;
    EXPECT_EQ(Snapshot::fromJSON({{"listMode", "blocklist"}}), blackOnly);

    // Five of the seven keys have a wrong value and two are good. The good ones, ownList and
    // allowServer, must come through although faulty keys stand before and after them.
    auto faulty = Snapshot::fromJSON({{"listMode", "Blocklist"},
                                      {"checkLookups", "no"},
                                      {"splitRoutes", "yes"},
                                      {"ownList", {"a.example", "b.example"}},
                                      {"closedList", {"c.example", 1}},
                                      {"allowServer", false},
                                      {"links", json::object()}});
    ASSERT_TRUE(faulty);
    EXPECT_EQ(faulty->listMode, ListMode::allowlist);
    EXPECT_TRUE(faulty->checkLookups);
    EXPECT_FALSE(faulty->splitRoutes);
    EXPECT_EQ(faulty->ownList, (FilterSettings::TextList{"a.example", "b.example"}));
    // One element that is not a string empties the whole list: c.example is lost together with the
    // 1. Links behave differently, as the next test shows, and lose just the unreadable record.
    EXPECT_TRUE(faulty->closedList.empty());
    EXPECT_FALSE(faulty->allowServer);
    EXPECT_TRUE(faulty->links.empty());

    // An empty optional means the input was no settings object at all, which stays distinct from
    // an object whose keys all fell back to defaults.
    EXPECT_FALSE(Snapshot::fromJSON(json::array()));
    EXPECT_FALSE(Snapshot::fromJSON("settings"));
}

TEST(SnapshotTest, SubscriptionsAndLauncherRulesReadWhatTheyCan) {
    // The middle record has an id but no url and is skipped; the two around it keep their order.
    auto snapshot = Snapshot::fromJSON(
        {{"links", {linkJSON("https://one.example/l"), {{"id", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}},
                    linkJSON("https://two.example/l")}},
         {"launched", {{"denied", {"org.example.shell"}}}}});
    ASSERT_TRUE(snapshot);
    ASSERT_EQ(snapshot->links.size(), 2u);
    EXPECT_EQ(snapshot->links[0].url, "https://one.example/l");
    EXPECT_EQ(snapshot->links[1].url, "https://two.example/l");
    EXPECT_EQ(snapshot->launched, (LaunchedRules{{"org.example.shell"}, {}}));

    // The exceptions for b are text where a list is expected. That drops the exceptions as a
    // whole, including the good ones for a, but leaves the denied list in place.
    auto badExceptions = Snapshot::fromJSON(
        {{"launched", {{"denied", {"a"}}, {"deniedExcept", {{"a", {"x"}}, {"b", "y"}}}}}});
    EXPECT_EQ(badExceptions->launched, (LaunchedRules{{"a"}, {}}));
    EXPECT_EQ(Snapshot::fromJSON({{"launched", "a"}})->launched, LaunchedRules{});
}

TEST(SnapshotTest, WritesEveryKeyAndReadsBackEqual) {
    // A default snapshot still writes all 13 keys, unlike a link, which leaves out unset ones. A
    // new key in the JSON has to be counted here, and belongs in the full snapshot below too.
    EXPECT_EQ(json(Snapshot{}).size(), 13u);

    // Fields get values that differ from their defaults where possible, since a key that is not
    // read back would otherwise go unnoticed by the comparison.
    Snapshot full;
    full.listMode = ListMode::blocklist;
    full.ownList = {"own.example"};
    full.blockList = {"block.example", "10.0.0.0/8"};
    full.closedList = {"closed.example"};
    full.deniedApps = {"org.example.a", "/usr/bin/b"};
    full.launched = {{"org.example.a"}, {{"org.example.a", {"/usr/bin/c"}}}};
    full.links = {makeLink("https://one.example/l", ListMode::blocklist, false),
                  makeLink("https://two.example/l", ListMode::allowlist, true)};
    full.links[0].removed = {"x.example"};
    full.links[0].updated = platform::Date{123.5};
    full.checkLookups = false;
    full.allowServer = false;
    full.checkRoutes = false;
    full.trafficStatistics = true;
    full.addressStatistics = true;
    full.splitRoutes = true;
    // Going through text and not just through a json value also covers what printing and parsing
    // do to the values, such as the date 123.5.
    EXPECT_EQ(Snapshot::fromJSON(json::parse(json(full).dump())), full);
}

TEST(SnapshotTest, NormalisingKeepsOnlyTheCurrentModeAndDeniedProgramsRules) {
    Snapshot snapshot;
    snapshot.ownList = {"own.example"};
    snapshot.blockList = {"block.example"};
    snapshot.closedList = {"closed.example"};
    auto white = makeLink("https://white.example/l", ListMode::allowlist, false);
    auto black = makeLink("https://black.example/l", ListMode::blocklist, false);
    auto closedBlack = makeLink("https://closed.example/l", ListMode::blocklist, true);
    // In allowlist mode the blocklist link black goes, white stays, and closedBlack stays although
    // its mode is blocklist: closed links are kept in either mode.
    snapshot.links = {black, white, closedBlack};
    snapshot.deniedApps = {"denied.rule", "denied.only"};
    // The program gone is not in deniedApps, so its rule and its exceptions are both dropped. For
    // denied.only the exceptions entry stays even though it is empty and has no denied rule beside
    // it.
    snapshot.launched = {{"gone", "denied.rule"},
                         {{"gone", {"x"}}, {"denied.rule", {"y"}}, {"denied.only", {}}}};

    Snapshot normal = snapshot.normalized();
    EXPECT_EQ(normal.ownList, snapshot.ownList);
    EXPECT_TRUE(normal.blockList.empty());
    EXPECT_EQ(normal.closedList, snapshot.closedList);
    EXPECT_EQ(normal.links, (std::vector<ListLink>{white, closedBlack}));
    EXPECT_EQ(normal.launched, (LaunchedRules{{"denied.rule"}, {{"denied.rule", {"y"}}, {"denied.only", {}}}}));
    EXPECT_EQ(normal.deniedApps, snapshot.deniedApps);
    // Normalising twice must give the same as once, so a snapshot that is already normal compares
    // equal to its normalised form.
    EXPECT_EQ(normal.normalized(), normal);

    // The original snapshot still holds both lists, since normalized() returns a new value and
    // leaves its source alone. The same data can therefore be reduced for the other mode.
    snapshot.listMode = ListMode::blocklist;
    normal = snapshot.normalized();
    EXPECT_TRUE(normal.ownList.empty());
    EXPECT_EQ(normal.blockList, snapshot.blockList);
    EXPECT_EQ(normal.links, (std::vector<ListLink>{black, closedBlack}));
    EXPECT_EQ(normal.normalized(), normal);
}

TEST(SnapshotTest, RemovalsPutBackAtTheirFormerPlaces) {
    FilterSettings::TextList list{"a", "b", "c", "b"};
    // Takes the matches out of list itself and returns them with their indexes in the list as it
    // was, here 1 and 3, not as it shrinks.
    auto removed = FilterSettings::removals({"b"}, list);
    EXPECT_EQ(list, (FilterSettings::TextList{"a", "c"}));
    EXPECT_EQ(removed, (std::vector<FilterSettings::Removal>{{1, "b"}, {3, "b"}}));
    // The first b goes back to index 1. The second is not inserted, because b is then already in
    // the list, so duplicates do not return.
    EXPECT_EQ(FilterSettings::restore(removed, list), (FilterSettings::TextList{"a", "b", "c"}));

    FilterSettings::TextList untouched{"a"};
    EXPECT_TRUE(FilterSettings::removals({}, untouched).empty());
    // An index past the end appends, so z with 5 comes last. The others count in the restored
    // list: c takes 0 and b takes 1, which pushes a to 2.
    EXPECT_EQ(FilterSettings::restore({{0, "c"}, {5, "z"}, {1, "b"}}, {"a"}),
              (FilterSettings::TextList{"c", "b", "a", "z"}));
}

TEST(SnapshotTest, RefusesToDenyOnlyTheApplicationsOwnPrograms) {
    EXPECT_TRUE(FilterSettings::refusesDenial("tech.tavrin.fenwarden"));
    EXPECT_TRUE(FilterSettings::refusesDenial("tech.tavrin.fenwarden.filter"));
    // The identifier must match in full or be followed by a dot. A longer name that merely begins
    // with the same letters can be denied, and so can the shorter parent name below.
    EXPECT_FALSE(FilterSettings::refusesDenial("tech.tavrin.fenwardenhelper"));
    EXPECT_FALSE(FilterSettings::refusesDenial("tech.tavrin"));
}

TEST(SnapshotTest, ListHeaderIsACommentNamingTheList) {
    // The leading # makes the header a comment line, which adds no entry when list text is parsed.
    EXPECT_EQ(FilterSettings::listHeader(ListMode::allowlist), "# Fenwarden: White List");
    EXPECT_EQ(FilterSettings::listHeader(ListMode::blocklist), "# Fenwarden: Black List");
}
