/*
 * Builds Qt file dialogs and runs them modally, handing the chosen files back as filesystem paths.
 * Each panel method makes its dialog with the matching static builder, then passes it to a shared
 * helper that runs it and copies out the selection. Building is apart from running, so a dialog
 * can be had fully set up without being shown. A cancelled dialog comes back as an empty list, or
 * as no value where one file is asked for.
 */
#include "Fenwarden/PlatformUI/FilePanels.h"

#include <QApplication>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QStringList>

#include "Platform/Localization/Localization.h"

namespace fenwarden {

namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

// `exec` runs its own event loop and returns once the dialog closes, so other events of the
// application are still handled during the call. The paths are copies and outlive the dialog.
std::vector<std::filesystem::path> chosenFiles(QFileDialog& dialog) {
    // The user chooses while the panel is in front of everything else.
    dialog.activateWindow();
    std::vector<std::filesystem::path> files;
    if (dialog.exec() != QDialog::Accepted) return files;
    for (const auto& file : dialog.selectedFiles()) files.emplace_back(file.toStdString());
    return files;
}

std::optional<std::filesystem::path> firstChosen(QFileDialog& dialog) {
    auto files = chosenFiles(dialog);
    // An empty first path counts as no choice, so callers never get a value holding an empty path.
    if (files.empty() || files.front().empty()) return std::nullopt;
    return files.front();
}

QString textFilter() { return qt(platform::localized("Text files")) + QStringLiteral(" (*.txt *.text *.list)"); }

// The settings file's own type, registered under its MIME type, so that
// portals which filter by type offer the same files.
QString settingsFilter() { return qt(platform::localized("Fenwarden settings")) + QStringLiteral(" (*.fenwarden)"); }

// A wrapping line of `message` across the top of Qt's own dialog, whose
// controls move one row down.
void putMessageOnTop(QFileDialog& dialog, const std::string& message) {
    // Without a grid layout to work on, the dialog stays as it is and the message is left out.
    auto* grid = qobject_cast<QGridLayout*>(dialog.layout());
    if (!grid) return;
    struct Placed {
        QLayoutItem* item;
        int row, column, rows, columns;
    };
    std::vector<Placed> placed;
    const int columns = grid->columnCount();
    // Taking item 0 moves the rest down one index, so the loop ends when the grid is empty. The
    // position must be read before `takeAt`, since the grid forgets it with the item.
    while (grid->count() > 0) {
        Placed each{};
        grid->getItemPosition(0, &each.row, &each.column, &each.rows, &each.columns);
        each.item = grid->takeAt(0);
        placed.push_back(each);
    }
    auto* label = new QLabel(qt(message));
    label->setWordWrap(true);
    grid->addWidget(label, 0, 0, 1, columns);
    // An item from row 0 goes to row 1 with its column and spans unchanged, leaving row 0 to the
    // label. `addItem` also gives the grid back the ownership that `takeAt` passed to us.
    for (const auto& each : placed) grid->addItem(each.item, each.row + 1, each.column, each.rows, each.columns);
}

}  // namespace

std::unique_ptr<QFileDialog> QtFilePanels::saveTextDialog(const std::string& suggestedName) {
    auto dialog = std::make_unique<QFileDialog>(QApplication::activeWindow());
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setMimeTypeFilters({QStringLiteral("text/plain")});
    // Added when the user types a name without a suffix: "hosts" becomes "hosts.txt".
    dialog->setDefaultSuffix(QStringLiteral("txt"));
    dialog->selectFile(qt(suggestedName));
    return dialog;
}

std::unique_ptr<QFileDialog> QtFilePanels::openTextDialog(const std::string& message) {
    auto dialog = std::make_unique<QFileDialog>(QApplication::activeWindow(), qt(message));
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setNameFilters({textFilter(), qt(platform::localized("All files")) + QStringLiteral(" (*)")});
    return dialog;
}

std::unique_ptr<QFileDialog> QtFilePanels::openProgramsDialog() {
    auto dialog = std::make_unique<QFileDialog>(QApplication::activeWindow(), QString(), QString(programsFolder));
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    // `ExistingFiles` allows several files at once, where `ExistingFile` in the other open dialogs
    // allows one.
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setNameFilters({qt(platform::localized("Applications")) + QStringLiteral(" (*.desktop)"),
                            qt(platform::localized("All files")) + QStringLiteral(" (*)")});
    return dialog;
}

std::unique_ptr<QFileDialog> QtFilePanels::saveSettingsDialog(const std::string& suggestedName,
                                                             const std::string& message) {
    auto dialog = std::make_unique<QFileDialog>(QApplication::activeWindow());
    // Must come before the message is placed: only Qt's own dialog has a widget layout to put it
    // in. Qt also wants this option set before other properties.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    putMessageOnTop(*dialog, message);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilters({settingsFilter()});
    dialog->setDefaultSuffix(QStringLiteral("fenwarden"));
    dialog->selectFile(qt(suggestedName));
    return dialog;
}

std::unique_ptr<QFileDialog> QtFilePanels::openSettingsDialog(const std::string& message) {
    auto dialog = std::make_unique<QFileDialog>(QApplication::activeWindow(), qt(message));
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setNameFilters({settingsFilter()});
    return dialog;
}

std::optional<std::filesystem::path> QtFilePanels::saveText(const std::string& suggestedName) {
    // The temporary dialog lives until the end of the full expression, so it is still there while
    // `firstChosen` runs it, and is destroyed before the caller gets the path.
    return firstChosen(*saveTextDialog(suggestedName));
}

std::optional<std::filesystem::path> QtFilePanels::openText(const std::string& message) {
    return firstChosen(*openTextDialog(message));
}

std::vector<std::filesystem::path> QtFilePanels::openPrograms() { return chosenFiles(*openProgramsDialog()); }

std::optional<std::filesystem::path> QtFilePanels::saveSettings(const std::string& suggestedName,
                                                                const std::string& message) {
    return firstChosen(*saveSettingsDialog(suggestedName, message));
}

std::optional<std::filesystem::path> QtFilePanels::openSettings(const std::string& message) {
    return firstChosen(*openSettingsDialog(message));
}

}  // namespace fenwarden
