#pragma once

#include <optional>
#include <string>

#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include "Fenwarden/PlatformUI/ViewRefresh.h"

namespace fenwarden {

class Box;
class BackupPreview;
class UIModel;

// The "Backup" section of the General page: export and import of the
// settings file, "Restore Previous" after an import, and the import preview
// for imports that are not the setup's. Acts only through the model's weak
// reference to the bridge. Main thread only.
class BackupSection final : public QWidget {
public:
    explicit BackupSection(UIModel& model, QWidget* parent = nullptr);

    void refresh();
    QPushButton& exportButton() const { return *exporting; }
    QPushButton& importButton() const { return *importing; }
    // None without an import to undo.
    QPushButton* restoreButton() const { return restoring; }
    // The open preview, if any.
    BackupPreview* preview() const;

private:
    void showRows();
    void showPreview();

    UIModel& model;
    Box* box;
    QPushButton* exporting = nullptr;
    QPushButton* importing = nullptr;
    QPushButton* restoring = nullptr;
    std::optional<std::string> shownTitle;
    QPointer<BackupPreview> shownPreview;
    ViewRefresh modelRefresh;
};

}  // namespace fenwarden
