/*
 * Builds a table whose rows live outside it: the model keeps only a row count and a function, and
 * asks that function for a cell's value by role. The delegates fetch the roles they need while
 * painting and draw up to two lines of text by hand, so the fixed row height is worked out from
 * the same fonts. A label laid over the table stands in for missing rows, and a combo box reports
 * the program the user picks. The count and the function given to reset must agree, since the
 * function is asked for rows up to that count.
 */
#include "Fenwarden/SettingsWindow/Views/LogTable.h"

#include <algorithm>

#include <QEvent>
#include <QFontDatabase>
#include <QHeaderView>
#include <QPainter>
#include <QScrollBar>

#include "Fenwarden/Controls/Views/ControlTexts.h"
#include "Fenwarden/Core/Calendar.h"
#include "Fenwarden/Core/Texts.h"
#include "Fenwarden/PlatformUI/QtText.h"
#include "Fenwarden/StatusMenu/Views/FlagImage.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {

namespace {

// Around the texts of a cell.
constexpr int cellMargin = 4;

// On a selected row both lines take the highlight's text colour whatever their tint, so that they
// stay readable on it.
QColor textColour(const QStyleOptionViewItem& option, Tint tint) {
    if (option.state & QStyle::State_Selected) return option.palette.color(QPalette::HighlightedText);
    return tintColour(option.palette, tint);
}

// Draws the item's background and selection as the style does, without text.
void drawBackground(QPainter& painter, const QStyleOptionViewItem& given, const QModelIndex& index) {
    // Works on a copy, as the delegates still read the given option's rectangle, state and palette
    // for their texts.
    QStyleOptionViewItem option(given);
    option.index = index;
    option.text.clear();
    option.features &= ~QStyleOptionViewItem::HasDisplay;
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : nullptr;
    if (style) style->drawControl(QStyle::CE_ItemViewItem, &option, &painter, widget);
}

int twoLineHeight() {
    return QFontMetrics(addressFont()).height() + TableCells::lineSpacing +
           QFontMetrics(textFont(TextStyle::subheadline)).height() + 2 * cellMargin;
}

}  // namespace

QFont addressFont() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(textFont(TextStyle::body).pointSizeF());
    return font;
}

QFrame* makeDivider(QWidget* parent) {
    auto* divider = new QFrame(parent);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setForegroundRole(QPalette::Mid);
    return divider;
}

// The bar has no parent yet; it gets one when the caller adds it to a layout or sets it on a
// widget.
QHBoxLayout* makeBar(int spacing) {
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(20, 10, 20, 10);
    bar->setSpacing(spacing);
    return bar;
}

LogTableModel::LogTableModel(std::vector<std::string> titles, RightAlignedHeaders right, QObject* parent)
    : QAbstractTableModel(parent), titles(std::move(titles)), right(std::move(right)) {}

// Count and function change between the two reset signals, so the view doesn't pair a new count
// with an old function. The reset also drops the view's selection; to keep it, read selectedID
// before and select the matching row again afterwards.
void LogTableModel::reset(int count, Cell given) {
    beginResetModel();
    rows = count;
    cell = std::move(given);
    endResetModel();
}

// Rows of a table have no children, so a valid parent gets zero.
int LogTableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows; }

int LogTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(titles.size()); }

QVariant LogTableModel::data(const QModelIndex& index, int role) const {
    // Calling an unset function would throw, so before the first reset each cell is simply empty.
    if (!index.isValid() || index.row() >= rows || index.column() >= columnCount() || !cell) return {};
    return cell(index.row(), index.column(), role);
}

QVariant LogTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= columnCount()) return {};
    // The title's text, not the column's number, decides the alignment below, so it must match the
    // entry in `right` exactly.
    const std::string& title = titles[size_t(section)];
    if (role == Qt::DisplayRole) return qText(title);
    if (role == Qt::TextAlignmentRole)
        return int(Qt::AlignVCenter | (right.aligns(title) ? Qt::AlignRight : Qt::AlignLeft));
    return {};
}

LogTable::LogTable(LogTableModel& model, std::vector<Width> given, QWidget* parent)
    : QTableView(parent), widths(std::move(given)) {
    setModel(&model);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSortingEnabled(false);
    setAlternatingRowColors(false);
    setShowGrid(false);
    setWordWrap(false);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // One height serves all rows, and both delegates' size hints return the same value.
    verticalHeader()->setDefaultSectionSize(twoLineHeight());
    QHeaderView* header = horizontalHeader();
    header->setHighlightSections(false);
    header->setSectionsClickable(false);
    header->setStretchLastSection(true);
    // The header's own minimum applies to all columns alike, so it is lifted here and the handler
    // below keeps each column's least.
    header->setMinimumSectionSize(0);
    // Set before the handler is connected, so an ideal width must not lie below its least.
    for (size_t column = 0; column < widths.size(); ++column) header->resizeSection(int(column), widths[column].ideal);
    connect(header, &QHeaderView::sectionResized, this, [this](int column, int, int size) {
        // Resizing here emits the signal again, and the strict comparison ends the loop: with a
        // least of 80, a drag to 60 resizes to 80, and the second call finds 80 not below 80.
        if (size_t(column) < widths.size() && size < widths[size_t(column)].least)
            horizontalHeader()->resizeSection(column, widths[size_t(column)].least);
    });
}

// Takes a row number of the current model and hides the base class's method of the same name. The
// call below needs its qualifier, or this method would call itself without end.
void LogTable::selectRow(std::optional<int> row) {
    if (!row) {
        clearSelection();
        return;
    }
    QTableView::selectRow(*row);
}

// Returns the identity rather than the row number, which may mean another row after a reset.
// selectedRows gives indexes in column 0, so the model's function must answer idRole there.
std::optional<std::string> LogTable::selectedID() const {
    const auto rows = selectionModel() ? selectionModel()->selectedRows() : QModelIndexList{};
    if (rows.isEmpty()) return std::nullopt;
    return rows.front().data(LogTableModel::idRole).toString().toStdString();
}

bool LogTable::lastRowInView() const {
    const int count = model() ? model()->rowCount() : 0;
    if (count == 0) return false;
    // The rectangle is in viewport coordinates. In a viewport 300 high, a last row that starts at
    // 290 counts as in view though only 10 of it show.
    const QRect last = visualRect(model()->index(count - 1, 0));
    return last.isValid() && last.intersects(viewport()->rect());
}

void AddressCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    drawBackground(*painter, option, index);
    const QRect cell = option.rect.adjusted(cellMargin, cellMargin, -cellMargin, -cellMargin);
    int left = cell.left();
    if (index.data(LogTableModel::flagsRole).toBool()) {
        const QRect slot = flagSlot(option.rect);
        // QRect's right() is the last pixel inside, hence the + 1. For a cell at 0 the slot starts
        // at 4; if 18 wide, its right() is 21 and the address begins at 22 plus the spacing.
        left = slot.right() + 1 + TableCells::addressSpacing;
        // A row without a known country keeps its slot clear.
        const std::string country = index.data(LogTableModel::countryRole).toString().toStdString();
        const QPixmap flag = TableCells::countryKnown(country) ? flagImage(country, option.palette) : QPixmap();
        if (!flag.isNull()) {
            // Centres by the size on screen, not in the pixmap's own pixels: at a ratio of 2, a
            // pixmap of 36 × 26 takes up 18 × 13.
            const QSize size = flag.deviceIndependentSize().toSize();
            painter->drawPixmap(slot.left() + (slot.width() - size.width()) / 2,
                                slot.top() + (slot.height() - size.height()) / 2, flag);
        }
    }
    const QFont address = addressFont();
    const QFont program = textFont(TextStyle::subheadline);
    const QFontMetrics addressMetrics(address);
    const QFontMetrics programMetrics(program);
    // A column narrower than the flag slot would otherwise give a negative width.
    const int width = std::max(0, cell.right() - left);
    // The view paints its cells with one painter, so the font and pen set here must not carry over
    // to the next cell.
    painter->save();
    painter->setFont(address);
    painter->setPen(textColour(option, Tint::primary));
    const QRect addressLine(left, cell.top(), width, addressMetrics.height());
    painter->drawText(addressLine, Qt::AlignLeft | Qt::AlignVCenter,
                      addressMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideMiddle, width));
    painter->setFont(program);
    painter->setPen(textColour(option, Tint::secondary));
    const QRect programLine(left, addressLine.bottom() + 1 + TableCells::lineSpacing, width, programMetrics.height());
    painter->drawText(programLine, Qt::AlignLeft | Qt::AlignVCenter,
                      programMetrics.elidedText(index.data(LogTableModel::programRole).toString(), Qt::ElideRight,
                                                width));
    painter->restore();
}

QRect AddressCellDelegate::flagSlot(const QRect& cell) {
    return QRect(cell.left() + cellMargin, cell.top() + cellMargin + TableCells::flagTop, TableCells::flagWidth,
                 TableCells::flagHeight);
}

// The height must stay that of the table's fixed rows. The width is only a hint, as LogTable sets
// the column widths itself.
QSize AddressCellDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    return QSize(150, twoLineHeight());
}

void TimeCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    drawBackground(*painter, option, index);
    const platform::Date date{index.data(LogTableModel::timeRole).toDouble()};
    // The clock is read at each painting, so a row from 23:50 gains its day line when it is next
    // painted after midnight, without a reset of the model.
    const auto lines =
        TableCells::timeLines(date, Calendar::current(), platform::Clock::current().now(), appLanguage());
    const QRect cell = option.rect.adjusted(cellMargin, cellMargin, -cellMargin, -cellMargin);
    const QFont time = textFont(TextStyle::body);
    const QFont day = textFont(TextStyle::subheadline);
    const QFontMetrics timeMetrics(time);
    painter->save();
    painter->setFont(time);
    painter->setPen(textColour(option, Tint::primary));
    const QRect timeLine(cell.left(), cell.top(), cell.width(), timeMetrics.height());
    painter->drawText(timeLine, Qt::AlignLeft | Qt::AlignVCenter,
                      timeMetrics.elidedText(qText(lines.time), Qt::ElideRight, cell.width()));
    // Without a day the lower line stays blank and the time keeps its place at the top, level with
    // the address beside it.
    if (lines.day) {
        painter->setFont(day);
        painter->setPen(textColour(option, Tint::secondary));
        const QFontMetrics dayMetrics(day);
        const QRect dayLine(cell.left(), timeLine.bottom() + 1 + TableCells::lineSpacing, cell.width(),
                            dayMetrics.height());
        painter->drawText(dayLine, Qt::AlignLeft | Qt::AlignVCenter,
                          dayMetrics.elidedText(qText(*lines.day), Qt::ElideRight, cell.width()));
    }
    painter->restore();
}

QSize TimeCellDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    return QSize(50, twoLineHeight());
}

// The table must already have its parent, or this label would become a window of its own. Sharing
// the parent also lets the table's geometry be used unchanged.
EmptyTable::EmptyTable(QWidget& table) : QLabel(table.parentWidget()), table(table) {
    setAlignment(Qt::AlignCenter);
    setWordWrap(true);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
    setTint(*this, Tint::secondary);
    // The label is in no layout, so this filter is how it learns that the table has moved or
    // changed size.
    table.installEventFilter(this);
    hide();
}

void EmptyTable::cover(const std::optional<std::string>& text) {
    if (!text) {
        hide();
        return;
    }
    setText(qText(*text));
    setGeometry(table.geometry());
    // Siblings added after the label would otherwise lie above it.
    raise();
    show();
}

bool EmptyTable::eventFilter(QObject* watched, QEvent* event) {
    if (watched == &table && (event->type() == QEvent::Resize || event->type() == QEvent::Move))
        setGeometry(table.geometry());
    // The base filter returns false, so the table still handles the event itself.
    return QLabel::eventFilter(watched, event);
}

ProgramPicker::ProgramPicker(std::function<void(const std::string&)> chosen, QWidget* parent)
    : QComboBox(parent), choose(std::move(chosen)) {
    setFixedWidth(180);
    setAccessibleName(qText(platform::localized("Program")));
    connect(this, &QComboBox::currentIndexChanged, this, [this](int) {
        // The signal also comes for changes made by offer, and `filling` holds those back so that
        // only the user's own choice is reported. Without `this->`, the name would mean the
        // constructor's parameter.
        if (!filling && choose) choose(this->chosen());
    });
}

void ProgramPicker::offer(const std::set<std::string>& programs, const std::string& selection) {
    // An unchanged set keeps its items. The count is checked too because an empty set equals the
    // initial `shown`, and the first call would then leave the list without its entry for all
    // programs.
    if (programs != shown || count() == 0) {
        filling = true;
        clear();
        for (const auto& item : TableCells::programPickerItems(programs)) {
            if (item.program) {
                addItem(qText(item.title), qText(*item.program));
            } else {
                insertSeparator(count());
            }
        }
        shown = programs;
        filling = false;
    }
    // A choice no longer among the programs shows blank, not as all programs.
    filling = true;
    // findData returns -1 for a program not in the list, and that index clears the choice.
    setCurrentIndex(findData(qText(selection)));
    filling = false;
}

// With no current item the data is invalid and becomes an empty string.
std::string ProgramPicker::chosen() const { return currentData().toString().toStdString(); }

}  // namespace fenwarden
