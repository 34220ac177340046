#pragma once

// The pieces the two log pages build their tables from: a table model over
// the page's filtered rows, the table itself, the cells that draw an
// address with its flag and a time, the text over an empty table, and the
// program pop-up.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QAbstractTableModel>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QStyledItemDelegate>
#include <QTableView>

#include "Fenwarden/SettingsWindow/TableCells.h"

namespace fenwarden {

// The rows a page shows, rebuilt from its filtered rows on each change.
// Cells answer through `cell`; headers are the columns' titles, at the right
// for those `right` lists.
class LogTableModel final : public QAbstractTableModel {
public:
    enum Role {
        // The address cell's program line, its country code and whether the
        // table has a flag slot in every row.
        programRole = Qt::UserRole + 1,
        countryRole,
        flagsRole,
        // A time cell's instant, in seconds since 2001.
        timeRole,
        // The row's identity, for the selection.
        idRole,
        // The name of a cell's symbol.
        symbolRole,
    };
    using Cell = std::function<QVariant(int row, int column, int role)>;

    LogTableModel(std::vector<std::string> titles, RightAlignedHeaders right, QObject* parent = nullptr);

    // Replaces every row; the view keeps no row of the old ones.
    void reset(int rows, Cell cell);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    std::vector<std::string> titles;
    RightAlignedHeaders right;
    int rows = 0;
    Cell cell;
};

// A log table: one row selected at a time, no sorting, no alternating rows
// and no grid; each column starts at its ideal width and never gets
// narrower than its least.
class LogTable final : public QTableView {
public:
    struct Width {
        int least;
        int ideal;
    };

    LogTable(LogTableModel& model, std::vector<Width> widths, QWidget* parent = nullptr);

    // Selects the row with this identity, or none.
    void selectRow(std::optional<int> row);
    // The selected row's identity; none without a selection.
    std::optional<std::string> selectedID() const;
    // Whether the viewport shows some of the last row.
    bool lastRowInView() const;

private:
    std::vector<Width> widths;
};

// Draws an address cell: the flag slot (when the table has one), the
// address in a monospaced font shortened in the middle, and the program
// under it shortened at the end.
class AddressCellDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // Where the flag slot of a cell lies: 18 × 13, 2 below the top of its texts.
    static QRect flagSlot(const QRect& cell);
};

// Draws a time cell: the time of day, and the day and month under it when
// the time is not today, decided at each drawing.
class TimeCellDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// The text over a table without rows, centred on the text background. It
// lies over the table, beside it in the same parent, and follows its place.
class EmptyTable final : public QLabel {
public:
    explicit EmptyTable(QWidget& table);
    // Covers the table with `text`; none uncovers it.
    void cover(const std::optional<std::string>& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget& table;
};

// The program pop-up: "All Programs", a separator, the programs in byte order.
class ProgramPicker final : public QComboBox {
public:
    ProgramPicker(std::function<void(const std::string&)> chosen, QWidget* parent = nullptr);

    // Offers these programs with `selection` chosen (empty: all).
    void offer(const std::set<std::string>& programs, const std::string& selection);
    std::string chosen() const;

private:
    std::function<void(const std::string&)> choose;
    std::set<std::string> shown;
    bool filling = false;
};

// The monospaced font of addresses, at the body size.
QFont addressFont();

// A plain line across a page between its parts.
QFrame* makeDivider(QWidget* parent = nullptr);

// A row of controls inset 20 left and right and 10 above and below.
QHBoxLayout* makeBar(int spacing);

}  // namespace fenwarden
