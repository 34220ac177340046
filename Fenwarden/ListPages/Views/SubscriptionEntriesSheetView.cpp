/*
 * Shows the addresses of one subscription in a searchable, checkable list. Typed text goes into
 * the sheet's search, and ticks go to the sheet through the model's setData. When the sheet
 * changes, refresh brings the search box, the rows and the note up to date. The model draws from
 * its own copy of the matches and asks the sheet for the tick state at the moment of drawing.
 * Loading waits until the dialog is first shown.
 */
#include "Fenwarden/ListPages/Views/SubscriptionEntriesSheetView.h"

#include <QFontDatabase>
#include <QListView>
#include <QPushButton>
#include <QVBoxLayout>

#include "Fenwarden/Controls/Views/ControlTexts.h"
#include "Fenwarden/Controls/Views/SearchField.h"
#include "Fenwarden/Controls/Views/SheetFrame.h"
#include "Fenwarden/Core/ModelAssign.h"
#include "Fenwarden/PlatformUI/QtText.h"
#include "FenwardenRules/SiteLists/SiteList.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

namespace {

constexpr int sheetWidth = 520;
constexpr int listHeight = 320;

}  // namespace

SubscriptionEntriesModel::SubscriptionEntriesModel(SubscriptionEntriesSheet& sheet, QObject* parent)
    : QAbstractListModel(parent), sheet(sheet) {}

int SubscriptionEntriesModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: a valid parent is itself a row and has no children.
    return parent.isValid() ? 0 : int(shown.size());
}

QVariant SubscriptionEntriesModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    const std::string& entry = shown[size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
    case Qt::AccessibleTextRole: return qText(SiteList::readable(entry));
    case Qt::CheckStateRole: return sheet.isTicked(entry) ? Qt::Checked : Qt::Unchecked;
    default: return {};
    }
}

bool SubscriptionEntriesModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::CheckStateRole ||
        !checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return false;
    // A copy, so the text stays valid if the tick leads to a reload that replaces `shown`.
    const std::string entry = shown[size_t(index.row())];
    sheet.setTicked(entry, value.value<Qt::CheckState>() == Qt::Checked);
    dataChanged(index, index, {Qt::CheckStateRole});
    return true;
}

Qt::ItemFlags SubscriptionEntriesModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    // Rows can be ticked but not selected, since ItemIsSelectable is left out.
    return Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemNeverHasChildren;
}

void SubscriptionEntriesModel::reload() {
    // Equal matches mean at most the ticks differ, so repainting the check marks is enough and the
    // scroll position stays. With no rows there is no last index to name: the size minus one would
    // be -1.
    if (shown == sheet.matches.get()) {
        if (!shown.empty()) dataChanged(index(0), index(int(shown.size()) - 1), {Qt::CheckStateRole});
        return;
    }
    beginResetModel();
    shown = sheet.matches.get();
    endResetModel();
}

SubscriptionEntriesSheetView::SubscriptionEntriesSheetView(UIModel& model, const SubscriptionItem& item,
                                                           std::function<void()> done, QWidget* parent,
                                                           SubscriptionEntriesSheet::Matcher match)
    : QDialog(parent),
      sheet(model, item, std::move(done), std::move(match)),
      sheetRefresh(sheet, [this] { refresh(); }) {
    setWindowModality(Qt::WindowModal);
    setWindowTitle(qText(sheet.title()));

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(sheetContentPadding);
    column->setSpacing(12);

    searchBox = new SearchField(platform::localized("Search"),
                                [this](const std::string& text) { assignChanged(sheet.search, text); });
    column->addWidget(searchBox);

    entries = new SubscriptionEntriesModel(sheet, this);
    rows = new QListView;
    rows->setModel(entries);
    rows->setFixedHeight(listHeight);
    // Lets the view measure one row and reuse its size, which matters for long lists.
    rows->setUniformItemSizes(true);
    rows->setTextElideMode(Qt::ElideMiddle);
    // A bar that is always there keeps the row width, and so the shortening of the texts, the same
    // however many rows match.
    rows->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    rows->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    rows->setSelectionMode(QAbstractItemView::NoSelection);
    rows->setSpacing(3);
    QFont monospaced = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // The system's fixed font brings its own size; this gives it the size of the body text.
    monospaced.setPointSizeF(textFont(TextStyle::body).pointSizeF());
    rows->setFont(monospaced);
    rows->setAccessibleName(qText(sheet.title()));
    column->addWidget(rows);

    noteLabel = new Note(sheet.note());
    column->addWidget(noteLabel);

    auto* frame = new SheetFrame(sheet.title(), sheetWidth, content, this);
    finish = new QPushButton(qText(platform::localized("Done")));
    finish->setDefault(true);
    frame->addButton(finish);
    // The button does not close the dialog itself. Ending it is left to the `done` callback given
    // to the constructor, which may be empty.
    connect(finish, &QPushButton::clicked, this, [this] {
        if (sheet.done) sheet.done();
    });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(frame);
    setFixedWidth(sheetWidth);
}

void SubscriptionEntriesSheetView::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A dialog can be shown more than once, for example after being hidden; the flag keeps the
    // load to the first time.
    if (loaded) return;
    loaded = true;
    sheet.load();
}

void SubscriptionEntriesSheetView::refresh() {
    searchBox->showText(sheet.search.get());
    entries->reload();
    noteLabel->setText(qText(sheet.note()));
}

}  // namespace fenwarden
