#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "Fenwarden/PlatformUI/ViewRefresh.h"
#include "Fenwarden/SettingsWindow/BlockedLog.h"
#include "Fenwarden/SettingsWindow/Views/LogTable.h"

namespace fenwarden {

class PageServices;
class SearchField;
class UIModel;

// The page "Blocked Connections": the log narrowed by program and text, the
// selected record explained with the actions that lift its cause, and the
// footer that clears the log. Asks for more of the log when its last row
// comes into view.
class BlockedPage final : public QWidget {
public:
    BlockedPage(UIModel& model, std::optional<std::string> selecting, PageServices& services,
                QWidget* parent = nullptr);

    void refresh();
    BlockedLog& log() { return content; }
    ProgramPicker& picker() { return *programs; }
    SearchField& search() { return *searchField; }
    LogTable& table() { return *rowsView; }
    LogTableModel& tableModel() { return *rowsModel; }
    EmptyTable& empty() { return *emptyCover; }
    // The detail pane; hidden without a selected record.
    QWidget& detail() { return *detailPane; }
    QLabel& explanation() { return *explanationText; }
    const std::vector<QPushButton*>& detailButtons() const { return buttons; }
    QLabel& footer() { return *footerText; }
    QPushButton& clearButton() { return *clearLog; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void fillTable(const std::vector<size_t>& rows);
    // The detail of the shown record at this row, or none.
    void showDetail(std::optional<size_t> row);
    void selectionChanged();
    // Asks for more of the log when the last row has just come into view.
    void checkLastRow();

    UIModel& model;
    BlockedLog content;
    ProgramPicker* programs;
    SearchField* searchField;
    LogTableModel* rowsModel;
    LogTable* rowsView;
    EmptyTable* emptyCover;
    QWidget* detailDivider;
    QWidget* detailPane;
    QLabel* explanationText;
    QHBoxLayout* buttonRow;
    std::vector<QPushButton*> buttons;
    std::optional<BlockRecord> recordShown;
    std::optional<BlockedLog::Detail> detailShown;
    QLabel* footerText;
    QPushButton* clearLog;
    // The records of the table's rows, as they were at the last refresh.
    std::shared_ptr<const std::vector<BlockRecord>> shown = std::make_shared<std::vector<BlockRecord>>();
    // The last row that was seen, so it asks once each time one appears.
    std::optional<std::string> lastSeen;
    bool restoring = false;
    ViewRefresh modelRefresh;
};

}  // namespace fenwarden
