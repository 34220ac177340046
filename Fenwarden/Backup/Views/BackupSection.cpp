/*
 * Offers export, import and undo of the last import, and keeps the import preview in step with the
 * model. A refresh rebuilds the rows only when the undo title has changed, but checks the preview
 * every time. Clicks go to the bridge through the model's weak reference and do nothing once it is
 * gone; their results come back as model changes.
 */
#include "Fenwarden/Backup/Views/BackupSection.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "Fenwarden/Backup/BackupTexts.h"
#include "Fenwarden/Backup/Views/BackupPreview.h"
#include "Fenwarden/Controls/Views/Box.h"
#include "Fenwarden/Controls/Views/Line.h"
#include "Fenwarden/Core/Languages.h"
#include "Fenwarden/Core/UIActions.h"
#include "Fenwarden/Core/UIModel.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

namespace {

QPushButton* button(std::string_view key) { return new QPushButton(QString::fromStdString(platform::localized(key))); }

// The pending import this window shows: not one the setup window shows.
const BackupImport* settingsImport(const UIModel& model) {
    // The pointer leads into the model's own value, so it is good only until backupImport changes
    // and must not be stored.
    const auto& pending = model.backupImport.get();
    return pending && !pending->inSetup ? &*pending : nullptr;
}

}  // namespace

// modelRefresh is declared last in the class, so the other members exist before its callback can
// run. The direct refresh() builds the first rows.
BackupSection::BackupSection(UIModel& model, QWidget* parent)
    : QWidget(parent), model(model), box(new Box({})), modelRefresh(model, [this] { refresh(); }) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(box);
    refresh();
}

BackupPreview* BackupSection::preview() const { return shownPreview; }

void BackupSection::refresh() {
    const auto last = model.lastImport.get();
    const auto title = last ? std::optional(BackupTexts::importedTitle(*last, Calendar::current(), interfaceLanguage()))
                            : std::nullopt;
    // `exporting` is null only before the first build. Afterwards the finished text is compared,
    // so a change of language that alters the title also rebuilds the rows, while an unchanged
    // title keeps the present buttons.
    if (!exporting || title != shownTitle) {
        shownTitle = title;
        showRows();
    }
    showPreview();
}

// Makes new buttons and repoints the fields to them, so a button obtained from an accessor should
// not be kept across a refresh.
void BackupSection::showRows() {
    box->clearRows();
    auto* buttons = new QWidget;
    auto* pair = new QHBoxLayout(buttons);
    pair->setContentsMargins(0, 0, 0, 0);
    pair->setSpacing(8);
    exporting = button("Export…");
    importing = button("Import…");
    pair->addWidget(exporting);
    pair->addWidget(importing);
    connect(exporting, &QPushButton::clicked, this, [this] {
        if (auto actions = model.actions.lock()) actions->exportSettings();
    });
    connect(importing, &QPushButton::clicked, this, [this] {
        if (auto actions = model.actions.lock()) actions->chooseSettingsFile(false);
    });
    box->addRow(labelled(platform::localized("Backup"),
                         platform::localized("All lists, subscriptions and settings are saved in one file. It can be "
                                             "imported on another device or after reinstalling the program."),
                         buttons));
    // Cleared before the early return, so that restoreButton() gives null when there is no import
    // to undo.
    restoring = nullptr;
    if (!shownTitle) return;
    restoring = button("Restore Previous");
    connect(restoring, &QPushButton::clicked, this, [this] {
        if (auto actions = model.actions.lock()) actions->confirmUndoImport();
    });
    box->addRow(labelled(*shownTitle,
                         platform::localized("The settings as they were before the import can be returned until the "
                                             "next one."),
                         restoring));
}

void BackupSection::showPreview() { followPendingImport(shownPreview, model, settingsImport(model), *this); }

}  // namespace fenwarden
