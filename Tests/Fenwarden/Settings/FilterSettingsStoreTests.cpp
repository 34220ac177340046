/*
 * Exercises the store after its start: when edits are announced, what reaches the disk and what a
 * later start reads back. An edit changes memory and files at once but reaches onChange after 0.8
 * quiet seconds, so the tests move a test clock instead of waiting. Observers of a single value or
 * of objectWillChange are told separately, and can stay silent while onChange is called.
 */
#include "Fenwarden/Settings/FilterSettings.h"

#include <gtest/gtest.h>

#include "Fenwarden/Settings/SettingsFixture.h"
#include "Fenwarden/Settings/Snapshot.h"

using fenwarden::FilterSettings;
using fenwarden::ListLink;
using platform::DefaultsValue;
using testsupport::SettingsFixture;
using ListMode = fenwarden::Policy::ListMode;
using TextList = FilterSettings::TextList;

namespace {

// Counts the change notices of a store.
struct Notices {
    // Takes the place of an onChange set before. The callback keeps this object's address, so the
    // object must stay where it is while notices can come.
    explicit Notices(FilterSettings& settings) {
        settings.onChange = [this] { ++count; };
    }
    int count = 0;
};

}  // namespace

TEST(FilterSettingsStoreTest, ABurstOfEditsIsAnnouncedOnce08SecondsAfterTheLast) {
    SettingsFixture fixture;
    auto settings = fixture.makeSettings();
    Notices notices(*settings);

    settings->add("a.example", false);
    fixture.time.advance(0.2);
    settings->setCheckLookups(false);
    fixture.time.advance(0.2);
    settings->setDeniedApps({"org.example.a"});
    fixture.time.advance(0.2);
    settings->setLauncherRule("org.example.a", true);
    fixture.time.advance(0.1);
    settings->setEntries({"b.example"}, true);
    // Counted from the last edit this is 0.79 seconds, though 1.49 have passed since the first: a
    // new edit restarts the wait.
    fixture.time.advance(0.79);
    EXPECT_EQ(notices.count, 0);
    fixture.time.advance(0.01);
    EXPECT_EQ(notices.count, 1);
    fixture.time.advance(10);
    EXPECT_EQ(notices.count, 1);

    // Announcing reads nothing stored: the linked entries alone stay silent.
    settings->linkEntries = {{"https://lists.example/a", {"c.example"}}};
    fixture.time.advance(1);
    EXPECT_EQ(notices.count, 1);
}

TEST(FilterSettingsStoreTest, ApplyingAnEqualSnapshotRewritesTheListFilesAndAnnouncesOnce) {
    SettingsFixture fixture;
    auto settings = fixture.makeSettings();
    settings->setEntries({"a.example", "b.example"}, false);
    // Lets the notice of the edit above go out before counting begins.
    fixture.time.advance(1);
    Notices notices(*settings);
    fixture.writeList("your-sites", "edited.example\n");
    std::filesystem::remove(fixture.lists / "closed-sites.txt");

    int announcements = 0;
    auto observation = settings->objectWillChange().observe([&] { ++announcements; });
    // The values are equal, so observers hear nothing, but the files may differ from memory: the
    // edited one is put right and the missing one is made again.
    settings->apply(settings->snapshot(), false);
    fixture.time.advance(0.8);

    EXPECT_EQ(notices.count, 1);
    EXPECT_EQ(announcements, 0);
    EXPECT_EQ(fixture.list("your-sites"), "a.example\nb.example\n");
    EXPECT_EQ(fixture.list("blocked-sites"), "\n");
    EXPECT_EQ(fixture.list("closed-sites"), "\n");
}

TEST(FilterSettingsStoreTest, EveryStoredValueComesBackAtTheNextStart) {
    SettingsFixture fixture;
    auto settings = fixture.makeSettings();
    Notices notices(*settings);
    ListLink closed;
    closed.id = platform::UUID::random();
    closed.url = "https://lists.example/closed";
    closed.closed = true;
    closed.removed = {"x.example"};
    closed.updated = platform::Date{1000};
    FilterSettings::Snapshot wanted;
    wanted.listMode = ListMode::blocklist;
    wanted.blockList = {"block.example", "10.1.0.0/16"};
    wanted.closedList = {"closed.example"};
    // The launcher rule below names a program that is denied here; otherwise the next start would
    // drop it and the snapshots would differ.
    wanted.deniedApps = {"org.example.a", "/usr/bin/b"};
    wanted.launched = {{"org.example.a"}, {{"org.example.a", {"/usr/bin/c"}}}};
    wanted.links = {closed};
    wanted.checkLookups = wanted.allowServer = wanted.checkRoutes = false;
    wanted.trafficStatistics = wanted.addressStatistics = wanted.splitRoutes = true;
    settings->apply(wanted, true);
    fixture.time.advance(0.8);
    EXPECT_EQ(notices.count, 1);
    EXPECT_EQ(settings->snapshot(), wanted);

    auto stored = fixture.defaults->persisted();
    EXPECT_EQ(stored.at("listMode"), DefaultsValue("blocklist"));
    EXPECT_EQ(stored.at("splitRoutes"), DefaultsValue(true));
    // Both must be bytes, since a start ignores these keys when they hold another type.
    EXPECT_TRUE(stored.at("launched").getIf<platform::Bytes>());
    EXPECT_TRUE(stored.at("links").getIf<platform::Bytes>());
    fixture.reopenDefaults();
    EXPECT_EQ(fixture.makeSettings()->snapshot(), wanted);
}

TEST(FilterSettingsStoreTest, WithoutWritingAListStaysInMemoryAndIsAnnounced) {
    // mayWrite is shared by all stores, so it is put back even if the test ends early. Being
    // declared first, the guard is destroyed last, after the store and the fixture.
    struct WritingBack {
        ~WritingBack() { FilterSettings::mayWrite = true; }
    } writingBack;
    SettingsFixture fixture;
    auto settings = fixture.makeSettings();
    Notices notices(*settings);
    // With the folder gone beforehand, its absence at the end shows that the edit didn't bring it
    // back.
    std::filesystem::remove_all(fixture.lists);
    FilterSettings::mayWrite = false;

    TextList announced;
    auto observation = settings->ownList.observe([&](const TextList& list) { announced = list; });
    settings->setEntries({"a.example"}, false);
    fixture.time.advance(0.8);

    EXPECT_EQ(settings->ownList.get(), TextList{"a.example"});
    EXPECT_EQ(announced, TextList{"a.example"});
    EXPECT_EQ(notices.count, 1);
    EXPECT_FALSE(std::filesystem::exists(fixture.lists));
}
