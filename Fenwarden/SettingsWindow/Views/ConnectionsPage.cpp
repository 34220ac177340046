/*
 * Shows the open connections as a filtered table with two pickers above and a footer below. The
 * pickers write the chosen program and route into the list object and call refresh(), which asks
 * that object for the matching rows and passes them to the table, the cover for an empty table and
 * the footer. The view refresh tied to the model leads to the same refresh(). A flag set for the
 * length of refresh() keeps the page's own updates from being taken for user choices. The table
 * reads copies of the records, so its cells don't depend on the live list between refreshes.
 */
#include "Fenwarden/SettingsWindow/Views/ConnectionsPage.h"

#include <algorithm>

#include <QPainter>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "Fenwarden/Controls/Views/ControlTexts.h"
#include "Fenwarden/Core/ByteCount.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/PlatformUI/QtText.h"
#include "Fenwarden/PlatformUI/Symbols.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

namespace {

// The order is shared by the header titles, the width pairs and the delegates set in the
// ConnectionsPage constructor, so a new or moved column has to change in all of them.
enum Column { addressColumn, routeColumn, sentColumn, receivedColumn };

constexpr int routeWidth = 200;
constexpr int symbolWidth = 14;
constexpr int cellMargin = 4;

// Answers one role of one cell. The id is answered before the column is looked at, so a row can be
// identified from whichever cell is asked. Roles a column doesn't handle fall through to an empty
// QVariant, which Qt views take as "nothing given".
QVariant cellOf(const ConnectionRecord& record, int column, int role, bool flags) {
    if (role == LogTableModel::idRole) return qText(record.id());
    const std::string country = record.country.value_or("");
    switch (column) {
        case addressColumn:
            if (role == Qt::DisplayRole) return qText(record.address);
            if (role == LogTableModel::programRole) return qText(record.app);
            if (role == LogTableModel::countryRole) return qText(country);
            if (role == LogTableModel::flagsRole) return flags;
            if (role == Qt::ToolTipRole) return qText(TableCells::addressTooltip(record.address, country, record.app));
            break;
        case routeColumn:
            if (role == Qt::DisplayRole || role == Qt::ToolTipRole) return qText(title(record.route));
            if (role == LogTableModel::symbolRole) return qText(std::string(ConnectionsList::symbol(record.route)));
            break;
        case sentColumn:
        case receivedColumn:
            if (role == Qt::DisplayRole)
                return qText(formatByteCount(column == sentColumn ? record.sent : record.received));
            if (role == Qt::TextAlignmentRole) return int(Qt::AlignRight | Qt::AlignVCenter);
            break;
    }
    return {};
}

}  // namespace

// Lets the style paint the item with its text cleared, which leaves background and selection, then
// draws sign and title on top. Without the clearing the title would appear twice.
void RouteCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& given, const QModelIndex& index) const {
    QStyleOptionViewItem option(given);
    initStyleOption(&option, index);
    option.text.clear();
    if (const QWidget* widget = option.widget)
        widget->style()->drawControl(QStyle::CE_ItemViewItem, &option, painter, widget);
    const bool selected = option.state & QStyle::State_Selected;
    const QRect cell = option.rect.adjusted(cellMargin, cellMargin, -cellMargin, -cellMargin);
    const QFont caption = textFont(TextStyle::caption);
    const int symbolSize = QFontMetrics(caption).height();
    const QColor secondary = selected ? option.palette.color(QPalette::HighlightedText)
                                      : tintColour(option.palette, Tint::secondary);
    // The symbol name comes from cellOf() through symbolRole. The colour is picked here, because a
    // selected row needs the highlighted text colour instead of the secondary tint.
    const QPixmap sign = Symbols::image(index.data(LogTableModel::symbolRole).toString().toStdString(), symbolSize,
                                        {secondary});
    painter->save();
    if (!sign.isNull()) {
        // Centres by logical size, since a pixmap for a dense screen has more pixels than it
        // covers: 24 pixels at a ratio of 2 count as 12, which gives an offset of (14 - 12) / 2 =
        // 1 in the symbol's slot. A null pixmap leaves the slot empty and the title still starts
        // at the same place.
        const QSize drawn = sign.deviceIndependentSize().toSize();
        painter->drawPixmap(cell.left() + (symbolWidth - drawn.width()) / 2, cell.center().y() - drawn.height() / 2,
                            sign);
    }
    const QRect text = cell.adjusted(symbolWidth + TableCells::addressSpacing, 0, 0, 0);
    const QFont body = textFont(TextStyle::body);
    const QFontMetrics metrics(body);
    // The height of two lines, or less in a low cell: with a line spacing of 17, a text area 60
    // high gives 34, and one 30 high gives 30.
    const int twoLines = std::min(text.height(), 2 * metrics.lineSpacing());
    const QRect lines(text.left(), text.center().y() - twoLines / 2, text.width(), twoLines);
    painter->setFont(body);
    painter->setPen(selected ? option.palette.color(QPalette::HighlightedText) : tintColour(option.palette, Tint::primary));
    // Word wrap may produce more than two lines, and drawText() doesn't clip to its rectangle by
    // default, so the clip cuts off the rest. The restore() below takes the clip away again for
    // the next cell.
    painter->setClipRect(lines);
    painter->drawText(lines, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, index.data().toString());
    painter->restore();
}

ConnectionsFooter::ConnectionsFooter(QWidget* parent) : QWidget(parent) {
    lines = new QBoxLayout(QBoxLayout::LeftToRight, this);
    lines->setContentsMargins(20, 10, 20, 10);
    lines->setSpacing(0);
    summaryText = makeText({}, TextStyle::body, Tint::secondary, this);
    trafficText = makeText({}, TextStyle::body, Tint::secondary, this);
    for (QLabel* line : {summaryText, trafficText}) line->setWordWrap(false);
    // The layout owns the spacer once it is added; the pointer is kept because arrange() resizes
    // it for each direction.
    gap = new QSpacerItem(16, 0, QSizePolicy::Expanding, QSizePolicy::Minimum);
    lines->addWidget(summaryText);
    lines->addItem(gap);
    lines->addWidget(trafficText);
}

void ConnectionsFooter::showLines(const std::string& summary, const std::string& traffic) {
    if (summaryText->text() != qText(summary)) summaryText->setText(qText(summary));
    if (trafficText->text() != qText(traffic)) trafficText->setText(qText(traffic));
    // A new text can be longer or shorter than the old one, so the fit is checked again even
    // though the width is unchanged.
    arrange();
}

void ConnectionsFooter::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    arrange();
}

// Chooses between one row and two from the inner width and the unwrapped widths of both texts. A
// footer 500 wide with side margins of 20 has 460 to offer. Measuring the text rather than the
// label keeps the answer independent of the current direction, so the footer can return to one row
// when it widens.
void ConnectionsFooter::arrange() {
    const QMargins margins = lines->contentsMargins();
    const int width = this->width() - margins.left() - margins.right();
    // Each line at its full size, whatever the wrapping of the last arrangement.
    const auto fullWidth = [](const QLabel& line) { return line.fontMetrics().horizontalAdvance(line.text()); };
    const bool fits = ConnectionsList::footerFitsOneRow(width, fullWidth(*summaryText), fullWidth(*trafficText));
    // Nothing to do while the direction stands. The constructor already builds the one-row state
    // that "row" starts with, and a resize that follows from the changes below ends here.
    if (fits == row && lines->count() == 3) return;
    row = fits;
    lines->setDirection(row ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    lines->setSpacing(row ? 0 : 2);
    if (row) {
        gap->changeSize(16, 0, QSizePolicy::Expanding, QSizePolicy::Minimum);
    } else {
        gap->changeSize(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
    }
    // Stacked, each line fills the width and may wrap.
    for (QLabel* line : {summaryText, trafficText}) line->setWordWrap(!row);
    // A spacer's changeSize() takes effect only after its layout is invalidated, and
    // updateGeometry() tells the parent layout that the footer's preferred height may have
    // changed.
    lines->invalidate();
    updateGeometry();
}

ConnectionsPage::ConnectionsPage(UIModel& model, QWidget* parent)
    : QWidget(parent), model(model), content(model), modelRefresh(model, [this] { refresh(); }) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* filterBar = makeBar(8);
    filterBar->addStretch(1);
    programs = new ProgramPicker(
        [this](const std::string& chosen) {
            content.program = chosen;
            refresh();
        },
        this);
    filterBar->addWidget(programs);
    routePicker = new QComboBox(this);
    routePicker->setFixedWidth(routeWidth);
    routePicker->setAccessibleName(qText(platform::localized("Route")));
    for (const auto& item : ConnectionsList::routeItems()) {
        if (item.separator) {
            routePicker->insertSeparator(routePicker->count());
        } else {
            // An item without a route carries an invalid QVariant, which the handler below turns
            // back into "no route filter".
            routePicker->addItem(qText(item.title), item.route ? QVariant(int(*item.route)) : QVariant());
        }
    }
    // Connected after the items are in place: adding the first one moves the current index from -1
    // to 0, and the signal would then call refresh() before the table and footer exist.
    connect(routePicker, &QComboBox::currentIndexChanged, this, [this](int) {
        if (restoring) return;
        const QVariant chosen = routePicker->currentData();
        content.route = chosen.isValid() ? std::optional(ConnectionRecord::Route(chosen.toInt())) : std::nullopt;
        refresh();
    });
    filterBar->addWidget(routePicker);
    column->addLayout(filterBar);
    column->addWidget(makeDivider(this));

    rowsModel = new LogTableModel({platform::localized("Address"), platform::localized("Route"),
                                   platform::localized("Sent"), platform::localized("Received")},
                                  RightAlignedHeaders({platform::localized("Sent"), platform::localized("Received")}),
                                  this);
    rowsView = new LogTable(*rowsModel, {{150, 184}, {140, 254}, {74, 74}, {64, 64}}, this);
    rowsView->setItemDelegateForColumn(addressColumn, new AddressCellDelegate(rowsView));
    // The view doesn't take ownership of a delegate, so the delegate is made a child of the view
    // and goes with it.
    rowsView->setItemDelegateForColumn(routeColumn, new RouteCellDelegate(rowsView));
    // Selection changes made during refresh() are skipped, so putting the selection back in
    // fillTable() can't overwrite the remembered id that it is restored from.
    connect(rowsView->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (!restoring) content.selection = rowsView->selectedID();
    });
    column->addWidget(rowsView, 1);
    emptyCover = new EmptyTable(*rowsView);

    column->addWidget(makeDivider(this));
    footerView = new ConnectionsFooter(this);
    column->addWidget(footerView);

    refresh();
}

// The rows are indexes into the model's current connections. They are computed once and used for
// table and cover alike, so both describe the same state, and they must not be kept beyond this
// call.
void ConnectionsPage::refresh() {
    restoring = true;
    const auto rows = content.rows();
    programs->offer(content.programNames(), content.program);
    fillTable(rows);
    emptyCover->cover(content.emptyText(rows));
    footerView->showLines(content.summary(), content.trafficLine());
    restoring = false;
}

// Copies the records in display order and shares them with the cell callback, which owns them
// until the next reset replaces it. With rows {2, 5}, table row 0 shows connection 2 and row 1
// shows connection 5. The selection is looked up again after the reset, because the same record
// may now stand in another row or in none.
void ConnectionsPage::fillTable(const std::vector<size_t>& rows) {
    auto records = std::make_shared<std::vector<ConnectionRecord>>();
    records->reserve(rows.size());
    for (const size_t at : rows) records->push_back(model.connections.get()[at]);
    rowsModel->reset(int(rows.size()), [records, flags = content.flags()](int row, int column, int role) {
        return cellOf((*records)[size_t(row)], column, role, flags);
    });
    const auto selected = content.selectedRow(rows);
    rowsView->selectRow(selected ? std::optional<int>(int(*selected)) : std::nullopt);
}

}  // namespace fenwarden
