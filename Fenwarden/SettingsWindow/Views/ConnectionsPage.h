#pragma once

#include <memory>
#include <vector>

#include <QBoxLayout>
#include <QComboBox>
#include <QLabel>
#include <QWidget>

#include "Fenwarden/PlatformUI/ViewRefresh.h"
#include "Fenwarden/SettingsWindow/ConnectionsList.h"
#include "Fenwarden/SettingsWindow/Views/LogTable.h"

namespace fenwarden {

class UIModel;

// Draws a route cell: the route's sign, then its title on up to two lines.
class RouteCellDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// The summary and the traffic line: side by side while both fit the width,
// else one above the other.
class ConnectionsFooter final : public QWidget {
public:
    explicit ConnectionsFooter(QWidget* parent = nullptr);

    void showLines(const std::string& summary, const std::string& traffic);
    bool oneRow() const { return row; }
    QLabel& summary() { return *summaryText; }
    QLabel& traffic() { return *trafficText; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void arrange();

    QLabel* summaryText;
    QLabel* trafficText;
    QBoxLayout* lines;
    QSpacerItem* gap;
    bool row = true;
};

// The page "Current Connections": the open connections narrowed by program
// and route, with the count of connections and programs and today's
// traffic under them. The bridge keeps the connections current.
class ConnectionsPage final : public QWidget {
public:
    explicit ConnectionsPage(UIModel& model, QWidget* parent = nullptr);

    void refresh();
    ConnectionsList& list() { return content; }
    ProgramPicker& picker() { return *programs; }
    QComboBox& routes() { return *routePicker; }
    LogTable& table() { return *rowsView; }
    LogTableModel& tableModel() { return *rowsModel; }
    EmptyTable& empty() { return *emptyCover; }
    ConnectionsFooter& footer() { return *footerView; }

private:
    void fillTable(const std::vector<size_t>& rows);

    UIModel& model;
    ConnectionsList content;
    ProgramPicker* programs;
    QComboBox* routePicker;
    LogTableModel* rowsModel;
    LogTable* rowsView;
    EmptyTable* emptyCover;
    ConnectionsFooter* footerView;
    bool restoring = false;
    ViewRefresh modelRefresh;
};

}  // namespace fenwarden
