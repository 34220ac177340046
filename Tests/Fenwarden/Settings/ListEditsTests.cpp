/*
 * Covers edits to a running store: adding, replacing and switching lists, and the rules for denied
 * programs. The fixture counts two signals, the delayed onChange notice and the announcements to
 * observers; an edit that leaves the values as they were must raise neither. Some edits reach
 * further than their name says: switching the mode touches lists, links, entries and files, and
 * denying fewer programs touches the launcher rules.
 */
#include "Fenwarden/Settings/FilterSettings.h"

#include <gtest/gtest.h>

#include "Fenwarden/Settings/SettingsFixture.h"

using fenwarden::AddOutcome;
using fenwarden::FilterSettings;
using fenwarden::LaunchedRules;
using fenwarden::ListLink;
using testsupport::makeLink;
using testsupport::SettingsFixture;
using ListMode = fenwarden::Policy::ListMode;
using TextList = FilterSettings::TextList;

namespace {

// A store with its change notices and announcements counted.
struct EditFixture : SettingsFixture {
    EditFixture() {
        settings->onChange = [this] { ++notices; };
        announcing = settings->objectWillChange().observe([this] { ++announcements; });
    }
    // Notices and announcements since the last call.
    std::pair<int, int> changes() {
        // One second outlasts the 0.8-second delay, so an edit's notice falls into the count it
        // belongs to. Since the counters are reset, a call whose result is ignored discards what
        // the setup caused.
        time.advance(1);
        std::pair<int, int> counted{notices, announcements};
        notices = announcements = 0;
        return counted;
    }

    std::unique_ptr<FilterSettings> settings = makeSettings();
    int notices = 0;
    int announcements = 0;
    // Declared last and so destroyed first: the observation ends before the counters and the store
    // it refers to are gone.
    platform::Subscription announcing;
};

}  // namespace

TEST(ListEditsTest, AddingTextReportsWhatItAddedFoundOrCouldNotRead) {
    EditFixture fixture;
    auto& settings = *fixture.settings;

    AddOutcome nothing = settings.add("# a comment\n\n \t?? !! \t\r\n", false);
    // Comments and blank lines count for nothing. The other line has no entry in it and comes back
    // whole, trimmed of its spaces and tabs.
    EXPECT_EQ(nothing, (AddOutcome{{"?? !!"}, {}, {}}));
    EXPECT_EQ(fixture.changes(), std::make_pair(0, 0));

    // The line ends here are U+2028, vertical tab, form feed, CR LF, U+0085 and U+2029. x! isn't
    // reported, because its line also gave d.example. The second a.example counts as present
    // although this same call added it.
    AddOutcome added = settings.add(
        "a.example\xe2\x80\xa8" "B.example\vc.example\fa.example\r\nd.example x!\xc2\x85" "e.example\xe2\x80\xa9" "f.example",
        false);
    EXPECT_EQ(added.added, (TextList{"a.example", "b.example", "c.example", "d.example", "e.example", "f.example"}));
    EXPECT_EQ(added.present, TextList{"a.example"});
    EXPECT_TRUE(added.invalid.empty());
    EXPECT_EQ(fixture.changes(), std::make_pair(1, 1));
    EXPECT_EQ(fixture.list("your-sites"), "a.example\nb.example\nc.example\nd.example\ne.example\nf.example\n");

    AddOutcome again = settings.add("c.example", false);
    EXPECT_EQ(again.presentCount(), 1u);
    EXPECT_EQ(again.addedCount(), 0u);
    EXPECT_EQ(fixture.changes(), std::make_pair(0, 0));

    // These come already read, as a text and its entry. Without an entry the text is reported as
    // invalid; with one, the entry is stored and not the text, g.example rather than G.example.
    AddOutcome parsed = settings.addEntries({{"x!", std::nullopt}, {"G.example", "g.example"}}, true);
    EXPECT_EQ(parsed, (AddOutcome{{"x!"}, {"g.example"}, {}}));
    EXPECT_EQ(settings.closedList.get(), TextList{"g.example"});
}

TEST(ListEditsTest, AddingGoesToTheListOfTheCurrentMode) {
    EditFixture fixture;
    auto& settings = *fixture.settings;
    // Set directly, so no list is emptied as it would be by switchListMode.
    settings.listMode = ListMode::blocklist;
    settings.add("a.example", false);
    EXPECT_EQ(settings.blockList.get(), TextList{"a.example"});
    EXPECT_TRUE(settings.ownList.get().empty());
    EXPECT_EQ(fixture.list("blocked-sites"), "a.example\n");
}

TEST(ListEditsTest, ReplacingChangesOnlyWhatBecomesANewEntry) {
    EditFixture fixture;
    auto& settings = *fixture.settings;
    settings.setEntries({"a.example", "b.example", "c.example"}, false);
    fixture.changes();

    // In turn: the same entry once lowered, an entry the list already has, and a text that is no
    // entry.
    for (const char* text : {"A.example", "c.example", "no entry!"}) {
        SCOPED_TRACE(text);
        settings.replace("a.example", text, false);
        EXPECT_EQ(fixture.changes(), std::make_pair(0, 0));
    }
    settings.replace("missing.example", "d.example", false);
    EXPECT_EQ(fixture.changes(), std::make_pair(0, 0));

    // The new entry takes the old one's position instead of going to the end.
    settings.replace("b.example", "D.example", false);
    EXPECT_EQ(settings.ownList.get(), (TextList{"a.example", "d.example", "c.example"}));
    EXPECT_EQ(fixture.changes(), std::make_pair(1, 1));
}

TEST(ListEditsTest, SwitchingTheModeEmptiesTheListAndDropsItsSubscriptions) {
    EditFixture fixture;
    auto& settings = *fixture.settings;
    auto page = makeLink("https://lists.example/page");
    auto shared = makeLink("https://lists.example/shared");
    // Same url as shared, so the two links have one pair of files and one set of entries between
    // them. Dropping shared must leave these for the closed link.
    auto closed = makeLink("https://lists.example/shared", ListMode::allowlist, true);
    settings.setEntries({"a.example"}, false);
    settings.setEntries({"c.example"}, true);
    settings.links = {page, shared, closed};
    for (const auto& url : {page.url, shared.url}) {
        platform::writeFileAtomically(settings.fileURL(url), "s.example\n");
        platform::writeFileAtomically(settings.previousFileURL(url), "p.example\n");
    }
    settings.linkEntries = {{page.url, {"s.example"}}, {shared.url, {"s.example"}}};
    fixture.changes();

    // This is the mode already in force, so the lists must survive the call.
    settings.switchListMode(ListMode::allowlist);
    EXPECT_EQ(fixture.changes(), std::make_pair(0, 0));

    settings.switchListMode(ListMode::blocklist);
    EXPECT_EQ(fixture.changes().first, 1);
    EXPECT_EQ(settings.listMode.get(), ListMode::blocklist);
    EXPECT_TRUE(settings.ownList.get().empty());
    EXPECT_EQ(fixture.list("your-sites"), "\n");
    EXPECT_EQ(settings.closedList.get(), TextList{"c.example"});
    EXPECT_EQ(settings.links.get(), std::vector<ListLink>{closed});
    // The entries of page go with its link; those under the shared url stay because the closed
    // link still uses them.
    EXPECT_EQ(settings.linkEntries.get(), (FilterSettings::EntriesByURL{{shared.url, {"s.example"}}}));
    EXPECT_FALSE(std::filesystem::exists(settings.fileURL(page.url)));
    EXPECT_FALSE(std::filesystem::exists(settings.previousFileURL(page.url)));
    EXPECT_TRUE(std::filesystem::exists(settings.fileURL(shared.url)));
    EXPECT_TRUE(std::filesystem::exists(settings.previousFileURL(shared.url)));
    EXPECT_EQ(fixture.defaults->persisted().at("listMode"), platform::DefaultsValue("blocklist"));
}

TEST(ListEditsTest, DeniedProgramsKeepTheirLauncherRulesOnlyWhileDenied) {
    EditFixture fixture;
    auto& settings = *fixture.settings;
    settings.setDeniedApps({"a", "b"});
    settings.setLauncherRule("a", true);
    settings.setLauncherRule("a", true);
    settings.setLauncherRule("b", true);
    settings.setLauncherExceptions({"x"}, "a");
    settings.setLauncherExceptions({"y"}, "b");
    EXPECT_EQ(settings.launched.get(), (LaunchedRules{{"a", "b"}, {{"a", {"x"}}, {"b", {"y"}}}}));

    // Storing the list alone leaves the rules, which are then not in force.
    settings.storeDeniedApps({"a"});
    EXPECT_EQ(settings.launched.get().denied, (TextList{"a", "b"}));
    EXPECT_EQ(settings.activeLaunchedRules(), (LaunchedRules{{"a"}, {{"a", {"x"}}}}));
    // Unlike storing alone, this also clears the rule and the exceptions of b.
    settings.setDeniedApps({"a"});
    EXPECT_EQ(settings.launched.get(), (LaunchedRules{{"a"}, {{"a", {"x"}}}}));

    // Switching a rule off keeps its exceptions in store but out of force, so switching it on
    // again brings x back.
    settings.setLauncherRule("a", false);
    EXPECT_EQ(settings.launched.get(), (LaunchedRules{{}, {{"a", {"x"}}}}));
    EXPECT_TRUE(settings.activeLaunchedRules().deniedExcept.empty());
    settings.setLauncherRule("a", true);
    EXPECT_EQ(settings.activeLaunchedRules(), (LaunchedRules{{"a"}, {{"a", {"x"}}}}));

    // An empty list removes the key altogether instead of keeping it with no exceptions.
    settings.setLauncherExceptions({}, "a");
    EXPECT_EQ(settings.launched.get(), (LaunchedRules{{"a"}, {}}));
    fixture.changes();
    settings.setLauncherExceptions({}, "a");
    // c has no rule, so taking it away is no change and must stay silent.
    settings.setLauncherRule("c", false);
    EXPECT_EQ(fixture.changes(), std::make_pair(0, 0));
}
