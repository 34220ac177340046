#pragma once

#include <string>
#include <vector>

#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "Fenwarden/Backup/BackupPlan.h"
#include "Fenwarden/Core/BackupImport.h"

namespace fenwarden {

class SegmentedPicker;
class UIModel;

// The sheet "Import Settings": which file, merge or replace, the plan's lines
// and the buttons to cancel or import. It reaches the bridge only through
// the model's weak reference. Window-modal over its parent; main thread only.
class BackupPreview final : public QDialog {
public:
    BackupPreview(UIModel& model, BackupImport pending, QWidget* parent = nullptr);

    // The plan of the effective way, computed anew from the current settings.
    void refresh();
    // Replace for a fresh device, else the chosen way.
    BackupPlan::Way effectiveWay() const;
    const BackupImport& pending() const { return shown; }

    SegmentedPicker* picker() const { return wayPicker; }
    QLabel* explanation() const { return wayNote; }
    QLabel& fileLine() const { return *fileText; }
    QPushButton& importButton() const { return *importing; }
    QPushButton& cancelButton() const { return *cancelling; }
    const std::vector<std::string>& lines() const { return shownLines; }

    // Escape and Cancel: the pending import goes.
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void choose(BackupPlan::Way way);
    void showLines();

    UIModel& model;
    BackupImport shown;
    BackupPlan::Way way = BackupPlan::Way::merge;
    std::vector<std::string> shownLines;
    bool weakens = false;
    QLabel* fileText;
    SegmentedPicker* wayPicker = nullptr;
    QLabel* wayNote = nullptr;
    QWidget* linesBox;
    QVBoxLayout* linesColumn;
    QWidget* linesArea;
    QPushButton* cancelling;
    QPushButton* importing;
};

// Keeps `sheet` showing `pending` window-modally over `owner`: a sheet of
// another import, or of none, closes without writing anything back (the
// import that replaced or cleared it stays); a missing one opens. Dismissing
// the sheet clears the pending import it shows.
void followPendingImport(QPointer<BackupPreview>& sheet, UIModel& model, const BackupImport* pending,
                         QWidget& owner);

}  // namespace fenwarden
