/*
 * Drives the import, export and undo of settings from end to end against a simulated device. A
 * test hands a backup to the bridge as an opened file, as a file panel's answer or as a ready
 * offer, and lets the test's clock run until the model holds a pending import. applyImport then
 * turns the pending import into new settings, and the state before it stays in a file on disk,
 * from which the undo restores it. Panels, alerts and windows are recorded, so the tests can
 * compare what the user sees with what is stored.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "Fenwarden/Backup/BackupWorld.h"
#include "Fenwarden/Core/AppAppearance.h"
#include "Fenwarden/Core/Languages.h"
#include "Platform/Time/Clock.h"

namespace fenwarden::testing {
namespace {

using Way = BackupPlan::Way;
using Mode = Policy::ListMode;

// The mode, the single address and the echo service "dyn" are what later tests look for to tell
// whether the file's values were taken over. The external-IP part has no sites and a refresh
// interval of 60.
SettingsBackup blockListFile() {
    SettingsBackup backup;
    backup.made = "2.1 (40)";
    backup.settings.listMode = Mode::blocklist;
    backup.settings.blockList = {"ads.example"};
    backup.externalIP = {{}, 60, "dyn", true};
    backup.preferences = {true, "", false, false, std::nullopt};
    return backup;
}

// Differs from blockListFile() in mode and lists alone. The block list is emptied, so just the
// list of the active mode has an entry.
SettingsBackup whiteListFile() {
    auto backup = blockListFile();
    backup.settings.listMode = Mode::allowlist;
    backup.settings.blockList = {};
    backup.settings.ownList = {"work.example"};
    return backup;
}

class BackupImportTest : public ::testing::Test {
protected:
    // Makes the device's settings not fresh.
    void ownEntry() { world.settings->setEntries({"kept.example"}, false); }
    // Lets the clock run until the pending import has both this name and this setup flag, and
    // returns false if that doesn't come about. A pending import of another file doesn't end the
    // wait.
    bool pendingIs(const std::string& name, bool inSetup) {
        return world.time.settleUntil([&] {
            const auto& pending = world.model().backupImport.get();
            return pending && pending->name == name && pending->inSetup == inSetup;
        });
    }

    // One world at a time: each holds the test's clock.
    BackupWorld& renewed() {
        // References into the old world are dead after this. A test that renews the world binds
        // the result to a local name that hides the member.
        made.reset();
        return made.emplace();
    }

    // Must stay above the reference below: members are initialized in the order of their
    // declaration, and the reference binds to the world built here.
    std::optional<BackupWorld> made{std::in_place};
    BackupWorld& world = *made;
};

// The saved setup step decides when the file is offered. With no step or step 2 it is kept in
// pendingSettingsFile; with step 3 or 6 it is read at once.
TEST_F(BackupImportTest, AFileOpenedBeforeSetupWaitsForTheModePage) {
    const struct {
        std::optional<int64_t> saved;
        bool offeredAtOnce;
    } rows[] = {{std::nullopt, false}, {2, false}, {3, true}, {6, true}};
    for (const auto& row : rows) {
        auto& world = renewed();
        world.setSetup(row.saved, false);
        world.bridgeRef().importSettings(world.file(blockListFile(), "early.fenwarden"));
        // A missing step prints as 1 in the failure message, which has no effect on the check
        // itself.
        EXPECT_EQ(world.bridgeRef().pendingSettingsFile.has_value(), !row.offeredAtOnce) << row.saved.value_or(1);
        if (!row.offeredAtOnce) {
            // The check for no offer comes after the fence, so that an offer which is merely late
            // doesn't pass for one that wasn't made.
            world.fence();
            EXPECT_FALSE(world.model().backupImport.get().has_value());
            // The setup window calls again when it reaches the mode page.
            world.userDefaults.set("setupStep", int64_t(3));
            // The step has to be stored as 3 before this call, since a file opened at a lower step
            // is held back.
            world.bridgeRef().resumePendingImport();
        }
        ASSERT_TRUE(world.time.settleUntil([&] { return world.model().backupImport.get().has_value(); }));
        // From here both kinds of row must look the same: the offer belongs to setup, and no file
        // is left waiting that could be offered a second time.
        EXPECT_TRUE(world.model().backupImport.get()->inSetup);
        EXPECT_FALSE(world.bridgeRef().pendingSettingsFile.has_value());
        EXPECT_EQ(world.windows.made, 0) << "the settings window stays closed";
    }
}

// There is one place for a waiting file, so the second call takes the place of the first.
TEST_F(BackupImportTest, OfTwoFilesOpenedBeforeSetupTheSecondIsOffered) {
    world.setSetup(1, false);
    world.bridgeRef().importSettings(world.file(blockListFile(), "first.fenwarden"));
    world.bridgeRef().importSettings(world.file(whiteListFile(), "second.fenwarden"));
    world.userDefaults.set("setupStep", int64_t(3));
    world.bridgeRef().resumePendingImport();
    ASSERT_TRUE(pendingIs("second.fenwarden", true));
    // The name is checked again after the fence, because the first file, if it were still being
    // read, could replace the offer later.
    world.fence();
    EXPECT_EQ(world.model().backupImport.get()->name, "second.fenwarden");
}

// With setup finished the same call leads to the settings window instead of the setup window, and
// the offer has inSetup false. The device counts as fresh because the test hasn't given it an
// entry of its own.
TEST_F(BackupImportTest, AFileOpenedAfterSetupShowsTheGeneralPage) {
    world.setSetup(9, true);
    world.bridgeRef().importSettings(world.file(blockListFile(), "after.fenwarden"));
    ASSERT_TRUE(pendingIs("after.fenwarden", false));
    ASSERT_NE(world.windows.last, nullptr);
    EXPECT_EQ(world.windows.last->navigation().page.get(), SettingsPage::general);
    EXPECT_TRUE(world.model().backupImport.get()->fresh);
}

// On a fresh device there is nothing to merge with, so even Way::merge acts as a replace. The jump
// depends on the file's mode and on who asked: block list in setup gives 8, white list in setup
// gives 4, and an import outside setup gives none.
TEST_F(BackupImportTest, AFreshDeviceReplacesAndASetupImportJumpsByMode) {
    const struct {
        SettingsBackup file;
        bool setupImport;
        std::optional<int64_t> jump;
    } rows[] = {
        {blockListFile(), true, 8},
        {whiteListFile(), true, 4},
        {blockListFile(), false, std::nullopt},
    };
    for (const auto& row : rows) {
        auto& world = renewed();
        world.bridgeRef().readSettingsFile(world.file(row.file), row.setupImport);
        ASSERT_TRUE(world.time.settleUntil([&] { return world.model().backupImport.get().has_value(); }));
        ASSERT_TRUE(world.model().backupImport.get()->fresh);
        // Asks for a merge on purpose: the mode and the echo service below can come from the file
        // only if the device's freshness overrides it.
        world.bridgeRef().applyImport(Way::merge);
        // A merge keeps the mode; the fresh device took the file's.
        EXPECT_EQ(world.settings->listMode.get(), row.file.settings.listMode);
        EXPECT_EQ(world.model().echoService.get(), "dyn") << "external-IP settings come only with a replace";
        EXPECT_EQ(world.model().setupJump.get(), row.jump);
        // Applying uses up the offer and records the import, which is what makes an undo
        // available.
        EXPECT_FALSE(world.model().backupImport.get().has_value());
        EXPECT_TRUE(world.model().lastImport.get().has_value());
    }
}

// An export must work without a connection to the daemon. The key for the answers is still
// written, with an empty array, and the device's own entry is there as usual.
TEST_F(BackupImportTest, AnExportWithoutTheDaemonHoldsNoAnswers) {
    world.daemonIdentity = std::nullopt;  // the daemon is not the installed one: no connection
    ownEntry();
    const auto saved = world.scratch.path() / "out.fenwarden";
    // The answer is laid out before the export starts, since the panel takes it when it opens.
    world.panels.saveAnswers = {saved};
    world.bridgeRef().exportSettings();
    // The export finishes some time after the call returns, so the file's appearance is the sign
    // that it is done.
    ASSERT_TRUE(world.time.settleUntil([&] { return std::filesystem::exists(saved); }));
    ASSERT_EQ(world.panels.asked.size(), 1u);
    // Only the start and the end of the suggested name are compared; the part between them is left
    // open.
    EXPECT_TRUE(world.panels.asked[0].starts_with("save settings Fenwarden Settings ")) << world.panels.asked[0];
    EXPECT_TRUE(world.panels.asked[0].ends_with(
        ".fenwarden (The file contains your lists, links to subscriptions and settings.)"))
        << world.panels.asked[0];
    const auto text = platform::readTextFile(saved);
    ASSERT_TRUE(text);
    const auto json = nlohmann::json::parse(*text);
    EXPECT_EQ(json["secureConnectionApps"], nlohmann::json::array());
    EXPECT_EQ(json["settings"]["ownList"], nlohmann::json::array({"kept.example"}));
    EXPECT_TRUE(world.alerts.shown().empty());
}

// No answers are laid out for the panels, which counts as the user cancelling both.
TEST_F(BackupImportTest, CancelledPanelsChangeNothing) {
    world.bridgeRef().exportSettings();
    world.bridgeRef().chooseSettingsFile(false);
    // The export asks the daemon first, so its panel comes second, once the answer is in.
    ASSERT_TRUE(world.time.settleUntil([&] { return world.panels.asked.size() >= 2; }));
    // The wait above ends at two panels or more. The exact count after the fence also catches a
    // third one that opens late.
    world.fence();
    ASSERT_EQ(world.panels.asked.size(), 2u);
    EXPECT_EQ(world.panels.asked[0], "open settings Import Settings");
    EXPECT_TRUE(world.panels.asked[1].starts_with("save settings ")) << world.panels.asked[1];
    EXPECT_TRUE(world.alerts.shown().empty());
    EXPECT_FALSE(world.model().backupImport.get().has_value());
}

TEST_F(BackupImportTest, FilesThatDoNotReadAreRefusedWithTheirReason) {
    const std::string damaged = "The file isn't a Fenwarden settings file, or it is damaged.";
    // A valid file with nothing but its version raised, so the refusal can't be due to its
    // contents.
    auto later = nlohmann::json::parse(blockListFile().encoded());
    later["version"] = 2;
    const auto root = world.scratch.path();
    std::filesystem::create_directory(root / "folder.fenwarden");
    // Opening a pipe for reading normally blocks until something opens it for writing, so a plain
    // open would hang the test here.
    ASSERT_EQ(::mkfifo((root / "pipe.fenwarden").c_str(), 0600), 0);
    std::ofstream(root / "later.fenwarden") << later.dump();
    std::ofstream(root / "text.fenwarden") << "not json";
    // The stream is closed at the end of the statement and leaves a file of zero bytes.
    std::ofstream(root / "empty.fenwarden");
    const struct {
        std::string name;
        std::string informative;
    } rows[] = {
        {"later.fenwarden", "The file was made by a later version of Fenwarden. Update the program."},
        {"text.fenwarden", damaged},
        {"empty.fenwarden", damaged},
        {"folder.fenwarden", damaged},
        {"pipe.fenwarden", damaged},  // fails at once, with no writer to wait for
        {"gone.fenwarden", damaged},
    };
    for (const auto& row : rows) {
        // Alerts add up over the rows, so each row expects exactly one more than before. There is
        // no wait in between: the refusal must be shown by the time the call returns.
        const auto before = world.alerts.shown().size();
        world.panels.openAnswers = {root / row.name};
        world.bridgeRef().chooseSettingsFile(false);
        ASSERT_EQ(world.alerts.shown().size(), before + 1) << row.name;
        EXPECT_EQ(world.alerts.shown().back().message, "Couldn't open the settings file");
        EXPECT_EQ(world.alerts.shown().back().informativeText, row.informative) << row.name;
        // Closes the alert, so the next row doesn't start with one still open.
        world.alerts.answer(Alert::firstButton);
    }
    // A file opened directly gives the same reason as one chosen in the panel.
    world.bridgeRef().importSettings(root / "text.fenwarden");
    EXPECT_EQ(world.alerts.shown().back().informativeText, damaged);
    world.fence();
    EXPECT_FALSE(world.model().backupImport.get().has_value());
    // A refused file is turned down before the daemon is asked for its list of programs.
    EXPECT_EQ(world.callsOf("secureConnectionAppsWithReply:"), 1u) << "only the fence asked";
}

// Values from the file that can't be chosen here fall back one by one, while the rest of the file
// still applies. In the first row a refresh of 45 becomes 300 and the appearance "purple" becomes
// system, yet "amazon" stays; in the second an unknown echo host becomes "auto".
TEST_F(BackupImportTest, AReplaceCoercesWhatThisVersionDoesNotOffer) {
    const struct {
        int64_t refresh;
        std::string echo;
        std::string appearance;
        int64_t shownRefresh;
        std::string shownEcho;
        AppAppearance shownAppearance;
        // How often the appearance was applied: once for dark, and not at all in the rows that end
        // with system.
        int applied;
    } rows[] = {
        {45, "amazon", "purple", 300, "amazon", AppAppearance::system, 0},
        {30, "echo.example", "dark", 30, "auto", AppAppearance::dark, 1},
        {0, "dyn", "", 0, "dyn", AppAppearance::system, 0},
    };
    for (const auto& row : rows) {
        auto& world = renewed();
        // An entry of its own makes the device not fresh, so the result is owed to Way::replace
        // and not to the rule for fresh devices.
        world.settings->setEntries({"kept.example"}, false);
        auto file = whiteListFile();
        file.externalIP = {{}, row.refresh, row.echo, false};
        file.preferences = {false, row.appearance, true, false, std::string("de")};
        ASSERT_TRUE(world.offer(file));
        world.bridgeRef().applyImport(Way::replace);
        EXPECT_EQ(world.model().refreshInterval.get(), row.shownRefresh) << row.refresh;
        EXPECT_EQ(world.model().echoService.get(), row.shownEcho);
        EXPECT_EQ(storedAppAppearance(world.userDefaults.persisted()), row.shownAppearance) << row.appearance;
        EXPECT_EQ(world.appearancesApplied, row.applied);
        EXPECT_EQ(chosenLanguage(world.userDefaults), "de");
        EXPECT_TRUE(world.model().checkForUpdates.get());
    }
}

// The state before the import has to outlast the running program, so the record is read back from
// disk as at a launch.
TEST_F(BackupImportTest, ARestartKeepsRestorePreviousUnlessTheFileIsDamaged) {
    ownEntry();
    ASSERT_TRUE(world.offer(blockListFile()));
    world.bridgeRef().applyImport(Way::merge);
    const auto date = world.model().lastImport.get();
    ASSERT_TRUE(date);
    // The file holds the user's earlier settings, so its owner alone may read and write it (0600).
    // The mask drops all bits that aren't permissions, such as set-user-ID.
    EXPECT_EQ(std::filesystem::status(world.beforeImport()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    world.model().lastImport = std::nullopt;  // as a new launch has it
    world.bridgeRef().loadLastImport();
    EXPECT_EQ(world.model().lastImport.get(), date);

    // Opening the stream empties the file first, so just this broken beginning remains. The date
    // loaded a moment ago must then be cleared, not merely left alone.
    std::ofstream(world.beforeImport()) << "{\"date\":";
    world.bridgeRef().loadLastImport();
    EXPECT_FALSE(world.model().lastImport.get().has_value());
    EXPECT_TRUE(std::filesystem::exists(world.beforeImport())) << "launch never deletes the file";
}

// Follows the counter of forgotten list undos: 1 after the import, still 1 after Keep, 2 after the
// restore. A list undo from before an import or its undo would refer to lists that have since been
// exchanged.
TEST_F(BackupImportTest, KeepChangesNothingAndEveryImportOrUndoForgetsTheListUndo) {
    ownEntry();
    ASSERT_TRUE(world.offer(blockListFile()));
    world.bridgeRef().applyImport(Way::replace);
    EXPECT_EQ(world.undo.forgets, 1);
    const auto imported = world.settings->snapshot();

    // This call only asks. Nothing changes until the alert is answered.
    world.bridgeRef().confirmUndoImport();
    ASSERT_EQ(world.alerts.openCount(), 1u);
    const auto& asked = world.alerts.shown().back();
    EXPECT_EQ(asked.message, "Undo the settings import?");
    ASSERT_EQ(asked.buttons.size(), 2u);
    EXPECT_EQ(asked.buttons[0].title, "Restore Previous");
    EXPECT_EQ(asked.buttons[1].title, "Keep");
    EXPECT_TRUE(asked.buttons[1].cancel);
    // Response 1 is the second button, Keep. The settings, the record and the file must all
    // survive it, so that the question can be asked again.
    world.alerts.answer(Alert::response(1));
    EXPECT_EQ(world.settings->snapshot(), imported);
    EXPECT_TRUE(world.model().lastImport.get().has_value());
    EXPECT_TRUE(std::filesystem::exists(world.beforeImport()));
    EXPECT_EQ(world.undo.forgets, 1);

    world.bridgeRef().confirmUndoImport();
    world.alerts.answer(Alert::firstButton);
    EXPECT_EQ(world.undo.forgets, 2);
    // The import had brought block list mode and emptied the device's own list; both are back. The
    // record and its file go together, so the same import can't be undone twice.
    EXPECT_EQ(world.settings->listMode.get(), Mode::allowlist);
    EXPECT_EQ(world.settings->ownList.get(), FilterSettings::TextList{"kept.example"});
    EXPECT_FALSE(world.model().lastImport.get().has_value());
    EXPECT_FALSE(std::filesystem::exists(world.beforeImport()));
}

}  // namespace
}  // namespace fenwarden::testing
