/*
 * Shows the log of blocked connections as a filtered table with a detail pane and a footer.
 * `content` holds the program, search and selection; user input goes into it, and refresh carries
 * its answers back to the widgets. Each refresh copies the records to show into a new snapshot,
 * `shown`, which the table and the detail pane both read by row number. While `restoring` is set,
 * changes that refresh itself makes to the search field and the selection are not taken for user
 * input.
 */
#include "Fenwarden/SettingsWindow/Views/BlockedPage.h"

#include <QEvent>
#include <QHeaderView>
#include <QScrollBar>
#include <QVBoxLayout>

#include "Fenwarden/Controls/PageServices.h"
#include "Fenwarden/Controls/Views/ControlTexts.h"
#include "Fenwarden/Controls/Views/SearchField.h"
#include "Fenwarden/Core/Texts.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/PlatformUI/QtText.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Text/Numbers.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {

namespace {

// The order must match columnTitles and the list of widths given to the table in the constructor.
enum Column { timeColumn, addressColumn, reasonColumn, countColumn };

constexpr int searchWidth = 220;
constexpr int explanationWidth = 640;

std::vector<std::string> columnTitles() {
    return {platform::localized("Time"), platform::localized("Address"), platform::localized("Reason"),
            platform::localized("Count")};
}

// Wide enough for the longest time of day in the user's language.
int timeColumnWidth() {
    const Calendar calendar = Calendar::current();
    const auto evening = calendar.dateAt(platform::now(), 23, 58);
    // The same moment serves as date and as now, so no day line arises and only the time is
    // measured. If the calendar can't give 23:58 today, the text is empty and the least width
    // below applies.
    const std::string longest = evening ? TableCells::timeLines(*evening, calendar, *evening, appLanguage()).time : "";
    // A text 60 wide gives 72; one 30 wide would give 42 and is raised to 50.
    return std::max(50, QFontMetrics(textFont(TextStyle::body)).horizontalAdvance(qText(longest)) + 12);
}

// The record's id is answered for every column, so a row can be identified from any of its cells.
// A role that a column doesn't handle gets an invalid QVariant, which Qt views take as no data.
QVariant cellOf(const BlockRecord& record, int column, int role, bool flags) {
    if (role == LogTableModel::idRole) return qText(record.id());
    const std::string country = record.country.value_or("");
    switch (column) {
        case timeColumn:
            if (role == LogTableModel::timeRole) return record.time.secondsSinceReference;
            break;
        case addressColumn:
            if (role == Qt::DisplayRole) return qText(record.target);
            if (role == LogTableModel::programRole) return qText(record.programTitle());
            if (role == LogTableModel::countryRole) return qText(country);
            if (role == LogTableModel::flagsRole) return flags;
            if (role == Qt::ToolTipRole)
                return qText(TableCells::addressTooltip(record.target, country, record.programTitle()));
            break;
        case reasonColumn:
            if (role == Qt::DisplayRole || role == Qt::ToolTipRole) return qText(record.reasonTitle());
            break;
        case countColumn:
            if (role == Qt::DisplayRole) return qText(platform::text::formatInteger(record.count, appLanguage()));
            if (role == Qt::TextAlignmentRole) return int(Qt::AlignRight | Qt::AlignVCenter);
            break;
    }
    return {};
}

}  // namespace

// The callback of modelRefresh uses widgets that are created in the body below, so it must not run
// before they exist.
BlockedPage::BlockedPage(UIModel& model, std::optional<std::string> selecting, PageServices& services,
                         QWidget* parent)
    : QWidget(parent),
      model(model),
      content(model, std::move(selecting), [&services](const std::string& text) { services.copyText(text); }),
      modelRefresh(model, [this] { refresh(); }) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* filterBar = makeBar(8);
    filterBar->addStretch(1);
    programs = new ProgramPicker(
        [this](const std::string& chosen) {
            content.setProgram(chosen);
            refresh();
        },
        this);
    filterBar->addWidget(programs);
    searchField = new SearchField(platform::localized("Address or program"), [this](const std::string& text) {
        // refresh writes the search text back into this field. Without the test, a change reported
        // from there would start another refresh inside the running one.
        if (restoring) return;
        content.setSearch(text);
        refresh();
    });
    searchField->setFixedWidth(searchWidth);
    filterBar->addWidget(searchField);
    column->addLayout(filterBar);
    column->addWidget(makeDivider(this));

    // The header title is looked up by the same key as in columnTitles, since RightAlignedHeaders
    // matches the text exactly.
    rowsModel = new LogTableModel(columnTitles(), RightAlignedHeaders({platform::localized("Count")}), this);
    rowsView = new LogTable(*rowsModel, {{50, timeColumnWidth()}, {150, 206}, {140, 236}, {74, 74}}, this);
    rowsView->setItemDelegateForColumn(timeColumn, new TimeCellDelegate(rowsView));
    rowsView->setItemDelegateForColumn(addressColumn, new AddressCellDelegate(rowsView));
    column->addWidget(rowsView, 1);
    emptyCover = new EmptyTable(*rowsView);
    // The connection belongs to the view's present selection model. Giving the view another model
    // would replace that object, and this would have to be connected again.
    connect(rowsView->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { selectionChanged(); });
    connect(rowsView->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { checkLastRow(); });
    // A taller viewport can bring the last row into view without any scrolling, so resizes are
    // watched as well as the scroll bar.
    rowsView->viewport()->installEventFilter(this);

    detailDivider = makeDivider(this);
    column->addWidget(detailDivider);
    detailPane = new QWidget(this);
    auto* detailColumn = new QVBoxLayout(detailPane);
    detailColumn->setContentsMargins(20, 12, 20, 12);
    detailColumn->setSpacing(8);
    explanationText = makeText({}, TextStyle::body, Tint::secondary, detailPane);
    explanationText->setMaximumWidth(explanationWidth);
    explanationText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The full width up to its most, so it wraps to the lines it needs.
    explanationText->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    detailColumn->addWidget(explanationText);
    buttonRow = new QHBoxLayout;
    buttonRow->setSpacing(8);
    // This stretch stays the last item of the row: showDetail inserts the buttons before it, which
    // keeps them at the left.
    buttonRow->addStretch(1);
    detailColumn->addLayout(buttonRow);
    column->addWidget(detailPane);

    column->addWidget(makeDivider(this));
    auto* footerBar = makeBar(8);
    footerText = makeText({}, TextStyle::body, Tint::secondary, this);
    keepOnOneLine(*footerText);
    footerBar->addWidget(footerText);
    footerBar->addStretch(1);
    clearLog = new QPushButton(qText(platform::localized("Clear Log…")), this);
    connect(clearLog, &QPushButton::clicked, this, [this] { content.clearLog(); });
    footerBar->addWidget(clearLog);
    column->addLayout(footerBar);

    // Also creates the first snapshot. checkLastRow dereferences `shown`, so this has to happen
    // before the page is displayed.
    refresh();
}

// The order matters: the snapshot is replaced before the table and the detail pane are filled,
// because both look up their records in it by row.
void BlockedPage::refresh() {
    restoring = true;
    const auto rows = content.rows();
    // A new vector is made each time instead of changing the old one, which the table's cell
    // function still shares until fillTable replaces it.
    auto records = std::make_shared<std::vector<BlockRecord>>();
    records->reserve(rows.size());
    // The rows are positions in the model's log, so {0, 3} makes shown[1] a copy of log entry 3.
    // From here on, row numbers refer to the snapshot and not to the log.
    for (const size_t at : rows) records->push_back(model.log.get()[at]);
    shown = std::move(records);
    programs->offer(content.programNames(), content.program());
    searchField->showText(content.search());
    fillTable(rows);
    emptyCover->cover(content.emptyText(rows));
    showDetail(content.selectedRow(rows));
    if (footerText->text() != qText(content.footer())) {
        footerText->setText(qText(content.footer()));
        keepOnOneLine(*footerText);
    }
    clearLog->setEnabled(content.canClear());
    // Cleared before the last call, because checkLastRow returns at once while it is set.
    restoring = false;
    checkLastRow();
}

void BlockedPage::fillTable(const std::vector<size_t>& rows) {
    const bool flags = content.flags(rows);
    // The function shares ownership of the snapshot, so the cells stay readable for as long as the
    // model keeps it. The flag setting is the same for all rows.
    rowsModel->reset(int(rows.size()), [records = shown, flags](int row, int column, int role) -> QVariant {
        return cellOf((*records)[size_t(row)], column, role, flags);
    });
    // Selected only after the new rows are in, since the number refers to them; no value clears
    // the selection.
    const auto selected = content.selectedRow(rows);
    rowsView->selectRow(selected ? std::optional<int>(int(*selected)) : std::nullopt);
}

// Expects a row of the current snapshot, or no value, which hides the pane and its divider but
// leaves their contents for later.
void BlockedPage::showDetail(std::optional<size_t> selected) {
    detailDivider->setVisible(selected.has_value());
    detailPane->setVisible(selected.has_value());
    if (!selected) return;
    const BlockRecord& record = (*shown)[*selected];
    const auto detail = content.detail(record);
    // With the same record and detail the widgets are left alone, so a refresh doesn't undo a text
    // selection in the explanation or replace the buttons.
    if (record == recordShown && detail == detailShown) return;
    recordShown = record;
    detailShown = detail;
    explanationText->setText(qText(detail.explanation));
    for (QPushButton* button : buttons) delete button;
    buttons.clear();
    for (const auto& each : detail.buttons) {
        auto* button = new QPushButton(qText(each.title), detailPane);
        connect(button, &QPushButton::clicked, this,
                [this, action = each.action, record] { content.perform(action, record); });
        // The number of buttons so far is the next free place: the first goes to 0, the second to
        // 1, each before the stretch.
        buttonRow->insertWidget(int(buttons.size()), button);
        buttons.push_back(button);
    }
}

// Handles only selections made by the user. Neither rows nor filter change, so the detail pane is
// updated without a full refresh.
void BlockedPage::selectionChanged() {
    if (restoring) return;
    const auto id = rowsView->selectedID();
    content.select(id);
    const auto row = rowsView->selectionModel()->selectedRows();
    showDetail(row.isEmpty() ? std::nullopt : std::optional<size_t>(size_t(row.front().row())));
}

// Reports the end of the list to `content` once per arrival, though scrolling, resizing and
// refreshing all lead here. With last row A in view the first call reports it and further ones do
// nothing. Scrolling away forgets A, so coming back reports it again, and a refresh that ends the
// list with B reports B if it is in view.
void BlockedPage::checkLastRow() {
    if (restoring || shown->empty() || !rowsView->isVisible()) return;
    if (!rowsView->lastRowInView()) {
        lastSeen.reset();
        return;
    }
    const std::string last = shown->back().id();
    if (lastSeen == last) return;
    lastSeen = last;
    content.lastRowShown();
}

bool BlockedPage::eventFilter(QObject* watched, QEvent* event) {
    if (watched == rowsView->viewport() && event->type() == QEvent::Resize) checkLastRow();
    // The event is only observed; the viewport still gets it.
    return QWidget::eventFilter(watched, event);
}

}  // namespace fenwarden
