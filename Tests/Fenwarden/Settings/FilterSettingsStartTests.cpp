/*
 * Fixes what a store makes of stored values and list files when it starts, including old,
 * hand-edited and damaged ones. The pattern is to put files and defaults in place, make a store,
 * and compare its lists or its whole snapshot. Reading is tolerant for the user's own lists and
 * strict for subscription files. Starting can also write: leftovers that don't fit the list mode
 * or the denied programs are removed, and a further start must then give the same snapshot.
 */
#include "Fenwarden/Settings/FilterSettings.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "Fenwarden/Settings/Snapshot.h"
#include "Fenwarden/Settings/SettingsFixture.h"

using fenwarden::FilterSettings;
using fenwarden::LaunchedRules;
using fenwarden::ListLink;
using platform::DefaultsValue;
using testsupport::makeLink;
using testsupport::SettingsFixture;
using ListMode = fenwarden::Policy::ListMode;
using TextList = FilterSettings::TextList;

namespace {

// Bytes are a different type from text in the defaults. A text under links is ignored, so JSON has
// to be wrapped this way to be read.
DefaultsValue dataValue(std::string_view text) { return DefaultsValue(platform::Bytes(text.begin(), text.end())); }
DefaultsValue jsonData(const nlohmann::json& json) { return dataValue(json.dump()); }

}  // namespace

TEST(FilterSettingsStartTest, OlderOwnEntriesBecomeTheWhiteListFileAndStay) {
    SettingsFixture fixture;
    fixture.defaults->set("ownEntries", "a.example b.example");
    auto settings = fixture.makeSettings();

    EXPECT_EQ(settings->ownList.get(), (TextList{"a.example", "b.example"}));
    EXPECT_EQ(fixture.list("your-sites"), "a.example\nb.example\n");
    // The old value is left in the defaults, so a later start still sees it and has to prefer the
    // file.
    EXPECT_EQ(fixture.defaults->persisted().at("ownEntries"), DefaultsValue("a.example b.example"));
    // Nothing else is stored at a start with normal settings.
    EXPECT_FALSE(fixture.list("blocked-sites"));
    EXPECT_FALSE(fixture.defaults->persisted().contains("listMode"));

    // Once the file exists, it wins.
    fixture.writeList("your-sites", "c.example\n");
    EXPECT_EQ(fixture.makeSettings()->ownList.get(), TextList{"c.example"});
}

TEST(FilterSettingsStartTest, AHandEditedFileReadsAsEntriesAndIsStoredCanonically) {
    SettingsFixture fixture;
    // One line may hold entries split by commas, semicolons or spaces, and a # ends its readable
    // part. A.example is lowered to a.example, which makes the last line a duplicate, so four
    // words give three entries.
    fixture.writeList("blocked-sites", "# mine\r\nA.example, b.example ; 10.0.0.1 # old\r\n\r\na.example\n");
    // Without this the start would use the white list and empty the block list, and the add below
    // would go to the other list.
    fixture.defaults->set("listMode", "blocklist");
    auto settings = fixture.makeSettings();
    EXPECT_EQ(settings->blockList.get(), (TextList{"a.example", "b.example", "10.0.0.1"}));

    // An edit rewrites the whole file from the entries, so the comments, separators and duplicate
    // are gone afterwards.
    settings->add("c.example", false);
    EXPECT_EQ(fixture.list("blocked-sites"), "a.example\nb.example\n10.0.0.1\nc.example\n");

    // An empty list is stored as a lone line break; the file stays and reads back as no entries.
    settings->setEntries({}, false);
    EXPECT_EQ(fixture.list("blocked-sites"), "\n");
    EXPECT_TRUE(fixture.makeSettings()->blockList.get().empty());
}

TEST(FilterSettingsStartTest, ListFilesOfAnyBytesReadWhatTheyHold) {
    std::string large = "first.example\n";
    // A line is 1,003 bytes, so 8,000 of them come to 8,024,000 bytes, more than a download may
    // have. That limit doesn't apply here, and the entry after the comments must still be found.
    for (int line = 0; line < 8000; ++line) large += "# " + std::string(1000, 'x') + "\n";
    large += "last.example\n";
    struct Row {
        const char* name;
        std::string contents;
        TextList entries;
    };
    // The length 30 is given because a plain literal would end at the NUL. The word around the NUL
    // is dropped whole, not cut into a.example and b.example.
    const Row rows[] = {
        {"NUL inside a word", std::string("a.example\0b.example\nc.example\n", 30), {"c.example"}},
        {"invalid UTF-8 is replaced", "\xff\xfe d.example\n\xc3\x28\n", {"d.example"}},
        {"CR LF line ends", "a.example\r\nb.example\r\n", {"a.example", "b.example"}},
        {"comments only", "# a.example\n! b.example\n", {}},
        {"empty file", "", {}},
        {"8 MB", large, {"first.example", "last.example"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SettingsFixture fixture;
        fixture.writeList("closed-sites", row.contents);
        EXPECT_EQ(fixture.makeSettings()->closedList.get(), row.entries);
    }
}

TEST(FilterSettingsStartTest, EachKeyHasItsOwnTolerance) {
    nlohmann::json white = makeLink("https://white.example/l");
    struct Row {
        const char* name;
        std::vector<std::pair<const char*, DefaultsValue>> stored;
        std::function<void(FilterSettings::Snapshot&)> expected;
    };
    // Tolerance differs by key. The list mode and the checks want their exact type and spelling,
    // so a 0 under checkLookups leaves the default. The statistics take a number other than zero
    // as on, so 2 and 0.5 count but a text doesn't. An array of links loses just its unreadable
    // record, while deniedApps with one wrong item is ignored altogether.
    const Row rows[] = {
        {"listMode blocklist", {{"listMode", "blocklist"}}, [](auto& s) { s.listMode = ListMode::blocklist; }},
        {"listMode with a capital", {{"listMode", "Blocklist"}}, [](auto&) {}},
        {"listMode as a number", {{"listMode", 1}}, [](auto&) {}},
        {"deniedApps", {{"deniedApps", DefaultsValue::Array{"a", "b"}}}, [](auto& s) { s.deniedApps = {"a", "b"}; }},
        {"deniedApps as a text", {{"deniedApps", "a"}}, [](auto&) {}},
        {"deniedApps with a number", {{"deniedApps", DefaultsValue::Array{"a", 1}}}, [](auto&) {}},
        {"launched",
         {{"deniedApps", DefaultsValue::Array{"a"}},
          {"launched", dataValue(R"({"denied":["a"],"deniedExcept":{"a":["x"]}})")}},
         [](auto& s) {
             // Launcher rules survive a start only for denied programs, which is why the launched
             // rows store deniedApps too.
             s.deniedApps = {"a"};
             s.launched = LaunchedRules{{"a"}, {{"a", {"x"}}}};
         }},
        {"launched not JSON", {{"deniedApps", DefaultsValue::Array{"a"}}, {"launched", dataValue("{denied")}},
         [](auto& s) { s.deniedApps = {"a"}; }},
        {"launched as a dictionary",
         {{"deniedApps", DefaultsValue::Array{"a"}},
          {"launched", DefaultsValue::Dictionary{{"denied", DefaultsValue::Array{"a"}}}}},
         [](auto& s) { s.deniedApps = {"a"}; }},
        {"links with one unreadable record", {{"links", jsonData(nlohmann::json{white, {{"url", "https://x/"}}})}},
         [&](auto& s) { s.links = {*ListLink::fromJSON(white)}; }},
        {"links not data", {{"links", "https://x/"}}, [](auto&) {}},
        {"links not JSON", {{"links", dataValue("[{")}}, [](auto&) {}},
        {"links not an array", {{"links", jsonData(white)}}, [](auto&) {}},
        {"statistics on as a number", {{"trafficStatistics", 2}, {"addressStatistics", 0.5}},
         [](auto& s) { s.trafficStatistics = s.addressStatistics = true; }},
        {"statistics off as zero and text", {{"trafficStatistics", 0}, {"addressStatistics", "yes"}}, [](auto&) {}},
        {"splitRoutes on", {{"splitRoutes", true}}, [](auto& s) { s.splitRoutes = true; }},
        {"checks off", {{"checkLookups", false}, {"allowServer", false}, {"checkRoutes", false}},
         [](auto& s) { s.checkLookups = s.allowServer = s.checkRoutes = false; }},
        {"checks not Bools", {{"checkLookups", 0}, {"allowServer", "no"}, {"checkRoutes", "false"}}, [](auto&) {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SettingsFixture fixture;
        for (const auto& [key, value] : row.stored) fixture.defaults->set(key, value);
        fixture.reopenDefaults();
        // Begins with the defaults, so a row with an empty change demands that the stored value
        // has no effect at all.
        FilterSettings::Snapshot expected;
        row.expected(expected);
        EXPECT_EQ(fixture.makeSettings()->snapshot(), expected);
    }
}

TEST(FilterSettingsStartTest, StartNormalisesAndReadsSubscriptionFilesStrictly) {
    SettingsFixture fixture;
    auto white = makeLink("https://white.example/l");
    auto garbled = makeLink("https://garbled.example/l");
    auto black = makeLink("https://black.example/l", ListMode::blocklist);
    auto closed = makeLink("https://closed.example/l", ListMode::blocklist, true);
    // This store just supplies the file names. The files are written after it has started, so what
    // happens to them is the work of the second store.
    auto namer = fixture.makeSettings();
    platform::writeFileAtomically(namer->fileURL(white.url), "a.example\nb.example\n");
    // The second line isn't valid UTF-8. In a subscription file that costs all entries, c.example
    // included, where one of the user's own lists would still give c.example.
    platform::writeFileAtomically(namer->fileURL(garbled.url), "c.example\n\xc3\x28\n");
    platform::writeFileAtomically(namer->fileURL(black.url), "d.example\n");
    platform::writeFileAtomically(namer->previousFileURL(black.url), "e.example\n");
    platform::writeFileAtomically(namer->fileURL(closed.url), "f.example\n");
    fixture.writeList("blocked-sites", "b.example\n");
    fixture.writeList("your-sites", "w.example\n");
    fixture.defaults->set("links", jsonData(nlohmann::json{white, garbled, black, closed}));
    fixture.defaults->set("deniedApps", DefaultsValue::Array{"kept"});
    fixture.defaults->set("launched", dataValue(R"({"denied":["gone","kept"],"deniedExcept":{"gone":["x"]}})"));
    auto settings = fixture.makeSettings();

    EXPECT_EQ(settings->ownList.get(), TextList{"w.example"});
    EXPECT_TRUE(settings->blockList.get().empty());
    EXPECT_EQ(fixture.list("blocked-sites"), "\n");
    // black goes because its mode isn't the store's; closed has that same mode but is kept for
    // being closed. garbled keeps its link and its file, though it has no entries.
    EXPECT_EQ(settings->links.get(), (std::vector<ListLink>{white, garbled, closed}));
    EXPECT_EQ(settings->linkEntries.get(),
              (FilterSettings::EntriesByURL{{white.url, {"a.example", "b.example"}}, {closed.url, {"f.example"}}}));
    EXPECT_FALSE(std::filesystem::exists(settings->fileURL(black.url)));
    EXPECT_FALSE(std::filesystem::exists(settings->previousFileURL(black.url)));
    EXPECT_TRUE(std::filesystem::exists(settings->fileURL(garbled.url)));
    // gone isn't denied, so both its rule and its exceptions are cleared away.
    EXPECT_EQ(settings->launched.get(), (LaunchedRules{{"kept"}, {}}));

    fixture.reopenDefaults();
    EXPECT_EQ(fixture.makeSettings()->snapshot(), settings->snapshot());
}

TEST(FilterSettingsStartTest, SubscriptionFilesAreNamedByTheURLsDigest) {
    SettingsFixture fixture;
    auto settings = fixture.makeSettings();
    // SHA-256 of the url's bytes begins 2903a3aa42833ffa3377e505b3ba31e4.
    const std::string url = "https://example.com/list.txt";
    // The name is the first 24 hex digits of the digest, that is 12 bytes. Changing the length or
    // the hash would leave files already on disk unfound.
    EXPECT_EQ(settings->fileURL(url), fixture.lists / "2903a3aa42833ffa3377e505.txt");
    EXPECT_EQ(settings->previousFileURL(url), fixture.lists / "2903a3aa42833ffa3377e505.prev.txt");
}
