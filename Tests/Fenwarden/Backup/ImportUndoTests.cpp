/*
 * Checks what an import changes beyond the lists themselves, and how much of it an undo takes
 * back: subscriptions and their downloads, answers about programs, and the state saved in
 * before-import.json. A test offers a file, applies it with a way, and then confirms the undo
 * through the recorded alert. The HTTP session and the daemon are scripted, so requests and
 * decisions can be counted exactly. Failures are provoked by hooks on writing and removing the
 * saved state, or by damaging that file directly.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "Fenwarden/Backup/BackupWorld.h"
#include "Fenwarden/Settings/Snapshot.h"

namespace fenwarden::testing {
namespace {

using Way = BackupPlan::Way;
using State = SecureConnectionApp::State;

constexpr const char* listURL = "https://lists.example/new.txt";

// The id is random on each call, so two links made for the same URL share nothing but that URL.
ListLink link(const std::string& url) {
    ListLink link;
    link.id = platform::UUID::random();
    link.url = url;
    return link;
}

SettingsBackup fileWith(std::vector<ListLink> links) {
    SettingsBackup backup;
    backup.settings.ownList = {"work.example"};
    backup.settings.links = std::move(links);
    backup.externalIP = {{}, 300, "auto", false};
    return backup;
}

class ImportUndoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The existing entry gives merge something to keep and the undo something to bring back.
        world.settings->setEntries({"kept.example"}, false);
        // Only this URL gets an answer: a list with the single entry new.example.
        world.session->answer(listURL, platform::FakeHTTPSession::Script(platform::HTTPResponse{200}, {"new.example\n"}));
    }
    // Returns void because the ASSERT macros leave a function with a plain return.
    void importFile(const SettingsBackup& file, Way way) {
        ASSERT_TRUE(world.offer(file));
        world.bridgeRef().applyImport(way);
    }
    void undo() {
        // This call only shows the question. The undo itself runs when the alert's first button is
        // answered.
        world.bridgeRef().confirmUndoImport();
        ASSERT_TRUE(world.alerts.answer(Alert::firstButton));
    }
    bool downloaded(const std::string& url) {
        // Waits for the entries of the list to arrive in the store, not merely for the request to
        // be sent.
        return world.time.settleUntil([&] { return world.settings->linkEntries.get().contains(url); });
    }

    // One world at a time: each holds the test's clock.
    BackupWorld& renewed() {
        // The new world starts empty: what SetUp stored and scripted went with the old one, so the
        // caller has to set up again what it needs.
        made.reset();
        return made.emplace();
    }

    // Must stay above `world`, which is bound to the object this member constructs.
    std::optional<BackupWorld> made{std::in_place};
    BackupWorld& world = *made;
};

TEST_F(ImportUndoTest, AnAddedSubscriptionIsDownloadedAtOnceAndGoesWithTheUndo) {
    importFile(fileWith({link(listURL)}), Way::merge);
    ASSERT_TRUE(downloaded(listURL));
    ASSERT_EQ(world.session->requests().size(), 1u);
    EXPECT_EQ(world.session->requests()[0].url, listURL);
    // Taken while the subscription exists, so that the same path can be checked after the undo has
    // dropped it.
    const auto file = world.settings->fileURL(listURL);
    EXPECT_TRUE(std::filesystem::exists(file));

    undo();
    world.fence();
    EXPECT_TRUE(world.settings->links.get().empty());
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(world.settings->ownList.get(), FilterSettings::TextList{"kept.example"});
    // Still the one download from the import: the undo fetches nothing.
    EXPECT_EQ(world.session->requests().size(), 1u);
}

TEST_F(ImportUndoTest, AKeptSubscriptionKeepsItsDownloadStateAndIsNotFetched) {
    auto current = world.settings->snapshot();
    current.links = {link(listURL)};
    world.settings->apply(current, true);
    bool done = false;
    world.settings->refreshLink(listURL, [&] { done = true; });
    ASSERT_TRUE(world.time.settleUntil([&] { return done; }));
    // A copy, so the imports below cannot change the values they are compared with.
    const auto before = world.settings->links.get().at(0);
    ASSERT_TRUE(before.updated);

    for (const auto way : {Way::merge, Way::replace}) {
        // The link in the file has another id and no download state. Equal values afterwards
        // therefore come from the stored link, which was recognised by its URL, under merge as
        // well as replace.
        importFile(fileWith({link(listURL)}), way);
        world.fence();
        const auto after = world.settings->links.get().at(0);
        EXPECT_EQ(after.updated, before.updated);
        EXPECT_EQ(after.tried, before.tried);
        EXPECT_EQ(after.entries, before.entries);
        EXPECT_EQ(world.session->requests().size(), 1u) << "only the download before the imports";
    }
}

TEST_F(ImportUndoTest, TheUndoTakesBackOnlyTheAnswersTheImportGave) {
    SecureConnectionApp fresh{.id = "org.example.New", .state = State::proposed, .team = "T1", .path = {}, .name = {}};
    SecureConnectionApp answered = fresh;
    answered.id = "org.example.Old";
    answered.state = State::allowed;
    // Has to be scripted before the import, which compares the file's answers with the programs
    // the daemon reports.
    world.reportPrograms({fresh, answered});
    auto file = fileWith({});
    // The file answers both programs, but merge uses its answer only for the one still proposed.
    // The program already allowed keeps its own answer, so one decision is sent instead of two.
    file.secureConnectionApps = {{"org.example.New", "T1", State::ignored}, {"org.example.Old", "T1", State::ignored}};
    importFile(file, Way::merge);
    ASSERT_TRUE(world.time.settleUntil([&] { return world.decisions().size() == 1; }));
    const auto saved = AppBridge::BeforeImport::decoded(*platform::readTextFile(world.beforeImport()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->answersAdded, std::vector<std::string>{"org.example.New"});

    undo();
    ASSERT_TRUE(world.time.settleUntil([&] { return world.decisions().size() == 2; }));
    world.fence();
    // The whole list is compared in order, so a decision about org.example.Old, from the import or
    // the undo, would fail here.
    EXPECT_EQ(world.decisions(),
              (std::vector<platform::XPCValues>{{std::string("org.example.New"), std::string("ignored")},
                                                {std::string("org.example.New"), std::string("")}}));
}

TEST_F(ImportUndoTest, AnUndoNeverBringsBackTheStateOfAnEarlierImport) {
    // With removalFails false the outdated file is deleted. With true it stays on disk, and the
    // undo must still refuse to use it.
    for (const bool removalFails : {false, true}) {
        auto& world = renewed();
        world.settings->setEntries({"kept.example"}, false);
        ASSERT_TRUE(world.offer(fileWith({})));
        world.bridgeRef().applyImport(Way::merge);
        const auto earlier = platform::readTextFile(world.beforeImport());
        ASSERT_TRUE(earlier);

        // Puts an hour of the test's clock between the two imports, so they do not share a moment.
        world.time.advance(3600);
        // Set only now, so that the first import has saved its state normally and left a file that
        // could be confused with the second one's.
        world.beforeImportWrites = [](const auto&, auto) { return false; };
        if (removalFails) world.beforeImportRemovals = [](const auto&) { return false; };
        auto second = fileWith({});
        second.settings.ownList = {"later.example"};
        ASSERT_TRUE(world.offer(second));
        world.bridgeRef().applyImport(Way::merge);
        EXPECT_TRUE(world.model().lastImport.get().has_value()) << "set even when the state was not saved";
        EXPECT_EQ(std::filesystem::exists(world.beforeImport()), removalFails);
        const auto imported = world.settings->snapshot();

        world.bridgeRef().confirmUndoImport();
        ASSERT_TRUE(world.alerts.answer(Alert::firstButton));
        // The confirmation and the failure, nothing else.
        ASSERT_EQ(world.alerts.shown().size(), 2u);
        EXPECT_EQ(world.alerts.shown().back().message, "Couldn't undo the import");
        EXPECT_EQ(world.alerts.shown().back().informativeText, "The current settings haven't changed.");
        EXPECT_EQ(world.settings->snapshot(), imported);
        // The failed undo also withdraws the offer to undo.
        EXPECT_FALSE(world.model().lastImport.get().has_value());
        if (removalFails) {
            EXPECT_EQ(platform::readTextFile(world.beforeImport()), earlier) << "the file stays";
        }
    }
}

TEST_F(ImportUndoTest, UndoFilesThatDoNotReadChangeNothing) {
    importFile(fileWith({}), Way::merge);
    const auto imported = world.settings->snapshot();
    auto extra = nlohmann::json::parse(*platform::readTextFile(world.beforeImport()));
    extra["later"] = true;
    auto missing = extra;
    missing.erase("answersAdded");
    // In order: an unknown key, which is tolerated, a missing required key, JSON that is cut off,
    // and an empty file.
    const std::string rows[] = {extra.dump(), missing.dump(), "{", ""};
    for (const auto& row : rows) {
        ASSERT_TRUE(platform::writeFileAtomically(world.beforeImport(), row));
        world.bridgeRef().loadLastImport();
        const bool reads = row == rows[0];
        EXPECT_EQ(world.model().lastImport.get().has_value(), reads) << row;
        if (reads) continue;
        // Loading the damaged file has cleared this, so it is set by hand to reach the undo, which
        // has to read the file again.
        world.model().lastImport = platform::Date{};
        undo();
        EXPECT_EQ(world.alerts.shown().back().message, "Couldn't undo the import") << row;
        EXPECT_EQ(world.settings->snapshot(), imported);
        // undo() has answered the confirmation. This answers the failure alert, so none is left
        // open for the next row.
        ASSERT_TRUE(world.alerts.answer(Alert::firstButton));
    }
    std::filesystem::remove(world.beforeImport());
    // A folder in the file's place cannot be read as text, and the failed undo must not remove it
    // either.
    std::filesystem::create_directory(world.beforeImport());
    world.model().lastImport = platform::Date{};
    undo();
    EXPECT_EQ(world.alerts.shown().back().message, "Couldn't undo the import");
    EXPECT_TRUE(std::filesystem::is_directory(world.beforeImport()));
}

TEST_F(ImportUndoTest, ALinkThatIsNotHTTPSIsNeitherSubscribedNorDownloaded) {
    // Any URL would be answered, so the missing request shows that the link was refused and not
    // that a script was lacking.
    world.session->answerAll(platform::FakeHTTPSession::Script(platform::HTTPResponse{200}, {"plain.example\n"}));
    importFile(fileWith({link("http://lists.example/plain.txt")}), Way::replace);
    world.fence();
    EXPECT_TRUE(world.settings->links.get().empty());
    EXPECT_TRUE(world.session->requests().empty());
}

}  // namespace
}  // namespace fenwarden::testing
