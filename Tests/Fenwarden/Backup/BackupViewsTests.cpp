/*
 * Drives the import section of the settings window, and the preview it shows for a pending import,
 * on top of a BackupWorld's bridge. A test offers a settings file or changes the model, lets the
 * main queue turn with settle(), and then inspects widgets, clicks buttons or sends keys. Results
 * are read back from the model, the settings store and the recorded alerts, and many states are
 * also saved as screenshots. Widgets examined before settle() would still show the state before
 * the change.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Fenwarden/Backup/BackupWorld.h"
#include "Fenwarden/Backup/Views/BackupPreview.h"
#include "Fenwarden/Backup/Views/BackupSection.h"
#include "Fenwarden/Controls/Views/SegmentedPicker.h"
#include "Fenwarden/PlatformUI/QtAlertPresenter.h"
#include "Fenwarden/Support/Screenshots.h"

// After the project's headers, whose names Qt's macros would take.
#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>

namespace fenwarden::testing {
namespace {

using Way = BackupPlan::Way;
using Mode = Policy::ListMode;

// The entries go into the list that `mode` uses: ownList for an allowlist, blockList otherwise.
// The other list stays empty.
SettingsBackup fileOf(Mode mode, FilterSettings::TextList entries) {
    SettingsBackup backup;
    backup.made = "2.1 (40)";
    backup.created = platform::Date{800000000};
    backup.settings.listMode = mode;
    (mode == Mode::allowlist ? backup.settings.ownList : backup.settings.blockList) = std::move(entries);
    backup.externalIP = {{}, 300, "auto", false};
    return backup;
}

// sendEvent delivers the key before it returns and does not take ownership, so the event can live
// on the stack. Sending straight to the widget needs no keyboard focus.
void press(QWidget& widget, int key) {
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(&widget, &down);
}

class BackupViewsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The section is handed nothing but the model, so the model has its actions before the
        // section is built on it.
        world.model().actions = world.bridge;
        section = std::make_unique<BackupSection>(world.model());
        section->resize(640, section->sizeHint().height());
    }
    // The section's refresh runs on the next turn of the main queue.
    void settle() { world.time.settle(); }
    // No import may be pending when this is called. Use the reference only while the offer lasts:
    // once it is imported and the queue has turned, section->preview() is null.
    BackupPreview& offered(const SettingsBackup& file) {
        EXPECT_TRUE(world.offer(file));
        settle();
        EXPECT_NE(section->preview(), nullptr);
        return *section->preview();
    }
    void shoot(QWidget& widget, const std::string& state) {
        widget.adjustSize();
        testsupport::saveScreenshots(widget, "backup", state);
    }

    // Declared before the section, so the section is destroyed first, while the model it was built
    // on still exists.
    BackupWorld world;
    std::unique_ptr<BackupSection> section;
};

TEST_F(BackupViewsTest, TheSectionOffersRestorePreviousOnlyAfterAnImport) {
    EXPECT_EQ(section->restoreButton(), nullptr);
    shoot(*section, "section");
    world.model().lastImport = platform::Date{800000000};
    settle();
    ASSERT_NE(section->restoreButton(), nullptr);
    // 800000000 counts seconds from the start of 2001 in UTC, which gives 2026-05-09T06:13:20Z.
    EXPECT_TRUE(section->restoreButton()->accessibleName().startsWith("Imported May 9, 2026"))
        << section->restoreButton()->accessibleName().toStdString();
    shoot(*section, "section-imported");
    section->restoreButton()->click();
    // The click only asks. The question stays unanswered here, and the button goes away because
    // the test clears lastImport itself.
    EXPECT_EQ(world.alerts.shown().back().message, "Undo the settings import?");
    world.model().lastImport = std::nullopt;
    settle();
    EXPECT_EQ(section->restoreButton(), nullptr);
}

TEST_F(BackupViewsTest, ASetupImportOpensNoSheetHere) {
    world.bridgeRef().readSettingsFile(world.file(fileOf(Mode::blocklist, {"ads.example"})), true);
    // Waiting for the offer first shows that an import really is pending, so the missing preview
    // is not just a matter of the file still being read.
    ASSERT_TRUE(world.time.settleUntil([&] { return world.model().backupImport.get().has_value(); }));
    settle();
    EXPECT_EQ(section->preview(), nullptr);
}

TEST_F(BackupViewsTest, AFreshDeviceSeesNoWayPickerAndReplaces) {
    auto& preview = offered(fileOf(Mode::blocklist, {"ads.example"}));
    preview.refresh();
    EXPECT_EQ(preview.picker(), nullptr);
    EXPECT_EQ(preview.explanation(), nullptr);
    // Nothing was configured in this world, so there is nothing to merge with and no choice to
    // explain.
    EXPECT_EQ(preview.effectiveWay(), Way::replace);
    EXPECT_EQ(preview.lines(), world.bridgeRef().importLines(Way::replace));
    shoot(preview, "preview-fresh");
    preview.importButton().click();
    // Checked before settle(): the click applies the import at once, and only the section's
    // widgets need the later turn.
    EXPECT_EQ(world.settings->listMode.get(), Mode::blocklist);
    settle();
    EXPECT_EQ(section->preview(), nullptr);
    EXPECT_NE(section->restoreButton(), nullptr);
}

TEST_F(BackupViewsTest, ChangingTheWayChangesTheExplanationAndTheLines) {
    // An entry that could be lost is what makes the picker appear. The preview then starts with
    // merge.
    world.settings->setEntries({"kept.example"}, false);
    auto& preview = offered(fileOf(Mode::blocklist, {"ads.example"}));
    preview.show();
    ASSERT_NE(preview.picker(), nullptr);
    const auto mergeNote = preview.explanation()->text();
    const auto mergeLines = preview.lines();
    EXPECT_EQ(mergeLines, world.bridgeRef().importLines(Way::merge));
    shoot(preview, "preview-merge");
    // The enum value serves as the segment's index, so the picker's order has to follow the order
    // of Way.
    preview.picker()->segment(int(Way::replace))->click();
    EXPECT_NE(preview.explanation()->text(), mergeNote);
    EXPECT_TRUE(preview.explanation()->text().startsWith("The settings from the file replace the current ones."));
    EXPECT_NE(preview.lines(), mergeLines);
    EXPECT_EQ(preview.lines(), world.bridgeRef().importLines(Way::replace));
    shoot(preview, "preview-replace");
    preview.hide();
}

TEST_F(BackupViewsTest, ReturnImportsOnlyWhenTheProtectionStaysAndEscapeCancels) {
    world.settings->setEntries({"kept.example"}, false);
    auto widening = fileOf(Mode::allowlist, {"work.example"});
    ListLink subscription;
    subscription.id = platform::UUID::random();
    subscription.url = "https://lists.example/white.txt";
    widening.settings.links = {subscription};
    const auto keeping = fileOf(Mode::allowlist, {"work.example", "mail.example"});
    // Both files are first checked on the bridge alone, so that a failure below points to the
    // views. Each offer is cancelled again because offer() needs a state with none pending.
    ASSERT_TRUE(world.offer(widening));
    ASSERT_TRUE(world.bridgeRef().importWeakens(Way::merge)) << "a subscription of the white list weakens";
    world.bridgeRef().cancelPendingImport();
    ASSERT_TRUE(world.offer(keeping));
    ASSERT_FALSE(world.bridgeRef().importWeakens(Way::merge));
    world.bridgeRef().cancelPendingImport();
    settle();

    auto& weakening = offered(widening);
    weakening.show();
    EXPECT_FALSE(weakening.importButton().isDefault());
    shoot(weakening, "preview-weakens");
    press(weakening, Qt::Key_Return);
    settle();
    EXPECT_TRUE(world.model().backupImport.get().has_value()) << "Return does nothing";
    press(weakening, Qt::Key_Escape);
    settle();
    EXPECT_FALSE(world.model().backupImport.get().has_value());
    // A finished import clears the pending offer too, so only the missing lastImport shows that
    // Escape cancelled.
    EXPECT_FALSE(world.model().lastImport.get().has_value());

    auto& safe = offered(keeping);
    safe.show();
    EXPECT_TRUE(safe.importButton().isDefault());
    press(safe, Qt::Key_Return);
    settle();
    EXPECT_FALSE(world.model().backupImport.get().has_value());
    EXPECT_TRUE(world.model().lastImport.get().has_value());
}

TEST_F(BackupViewsTest, AFileWithoutAVersionStillShowsItsLine) {
    auto file = fileOf(Mode::blocklist, {"ads.example"});
    file.made = "";
    auto& preview = offered(file);
    const auto line = preview.fileLine().text();
    // The name is the default of BackupWorld::file(). The line shows just the file name, not the
    // path of the scratch folder.
    EXPECT_TRUE(line.startsWith(QString::fromUtf8("The file «moved.fenwarden» was saved "))) << line.toStdString();
    EXPECT_TRUE(line.contains("2026")) << line.toStdString();
    EXPECT_TRUE(line.endsWith(" by Fenwarden .")) << line.toStdString();
}

TEST_F(BackupViewsTest, TheUndoConfirmationAndTheOpenFailure) {
    world.settings->setEntries({"kept.example"}, false);
    world.model().lastImport = platform::Date{800000000};
    world.bridgeRef().confirmUndoImport();
    // No such file was written, so choosing it leads to the alert about the failed opening.
    world.panels.openAnswers = {world.scratch.path() / "missing.fenwarden"};
    world.bridgeRef().chooseSettingsFile(false);
    ASSERT_EQ(world.alerts.shown().size(), 2u);
    // The indexes follow the order of the two calls above: the confirmation is shown first, the
    // failure second.
    for (const auto& [index, state] : {std::pair{0, "undo-confirm"}, std::pair{1, "open-failed"}}) {
        std::unique_ptr<QMessageBox> box(QtAlertPresenter::makeBox(world.alerts.shown()[size_t(index)], nullptr));
        // expandedTo takes the larger value of each dimension, so a hint of 300 by 200 becomes 420
        // by 200.
        box->resize(box->sizeHint().expandedTo(QSize(420, 160)));
        testsupport::saveScreenshots(*box, "backup", state);
    }
}

}  // namespace
}  // namespace fenwarden::testing
