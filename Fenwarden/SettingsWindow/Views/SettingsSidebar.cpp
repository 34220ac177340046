/*
 * Lists the settings pages in groups and keeps the selected row and the navigation's page in step
 * both ways. The constructor makes the rows once, each holding its page under pageRole; rows
 * without that value are the gaps between groups. refresh() carries titles and the current page to
 * the rows with signals blocked, while chosen() carries the user's selection back to the
 * navigation.
 */
#include "Fenwarden/SettingsWindow/Views/SettingsSidebar.h"

#include <QPainter>
#include <QPainterPath>
#include <QStyledItemDelegate>

#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/PlatformUI/Symbols.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

namespace {

// A row with no value under this role is a gap: the delegate gives it the smaller height and
// paints nothing, and row() passes over it.
constexpr int pageRole = Qt::UserRole + 1;
constexpr int rowHeight = 30;
constexpr int gapHeight = 12;
constexpr int symbolSize = 17;

// Rows drawn as sidebars are: a rounded highlight, the symbol, the title.
class RowDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const bool gap = !index.data(pageRole).isValid();
        return {option.rect.width(), gap ? gapHeight : rowHeight};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        if (!index.data(pageRole).isValid()) return;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const bool selected = option.state & QStyle::State_Selected;
        const QPalette& colours = option.palette;
        // For a row 270 wide and 30 high at the origin, the highlight spans 8 to 262 across and 1
        // to 29 down.
        const QRectF area = QRectF(option.rect).adjusted(8, 1, -8, -1);
        if (selected) {
            QPainterPath shape;
            shape.addRoundedRect(area, 6, 6);
            const bool active = (option.state & QStyle::State_HasFocus) || (option.state & QStyle::State_Active);
            QColor fill = colours.color(QPalette::Highlight);
            // The highlight fades when the list has no focus and its window isn't active.
            if (!active) fill.setAlphaF(0.6f);
            painter->fillPath(shape, fill);
        }
        const QColor ink = selected ? colours.color(QPalette::HighlightedText) : colours.color(QPalette::WindowText);
        const QColor symbolInk = selected ? ink : colours.color(QPalette::Highlight);
        const auto page = SettingsPage(index.data(pageRole).toInt());
        const int x = int(area.left()) + 8;
        // In the same row the symbol starts at x 16 and, with the middle at 15 and half of 17
        // rounded down to 8, at y 7.
        painter->drawPixmap(x, int(area.center().y()) - symbolSize / 2,
                            Symbols::image(symbol(page), symbolSize, {symbolInk}));
        painter->setPen(ink);
        painter->setFont(option.font);
        // The text starts after the symbol with 8 on each side of it, at x 41 in that row, and
        // ends at 256. A title longer than these 215 is cut with an ellipsis.
        const QRectF text = area.adjusted(8 + symbolSize + 8, 0, -6, 0);
        const QString title = option.fontMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight,
                                                            int(text.width()));
        painter->drawText(text, Qt::AlignVCenter | Qt::AlignLeading, title);
        // The view paints its rows with one painter, so the pen, font and render hint set here
        // must not carry over to the next row.
        painter->restore();
    }
};

}  // namespace

QAbstractItemView* firstItemView(QWidget* root) {
    if (!root) return nullptr;
    if (auto* view = qobject_cast<QAbstractItemView*>(root)) return view;
    for (QObject* child : root->children()) {
        if (auto* widget = qobject_cast<QWidget*>(child)) {
            if (QAbstractItemView* found = firstItemView(widget)) return found;
        }
    }
    return nullptr;
}

SettingsSidebar::SettingsSidebar(UIModel& model, SettingsNavigation& navigation, QWidget* parent)
    : QListWidget(parent),
      model(model),
      navigation(navigation),
      modelRefresh(model, [this] { refresh(); }),
      navigationRefresh(navigation, [this] { refresh(); }) {
    // The view doesn't take ownership of its delegate; the parent passed here deletes it.
    setItemDelegate(new RowDelegate(this));
    setFrameShape(QFrame::NoFrame);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setAccessibleName(QString::fromStdString(platform::localized("Settings")));
    setBackgroundRole(QPalette::Window);
    viewport()->setBackgroundRole(QPalette::Window);
    setContentsMargins(0, 8, 0, 0);
    bool first = true;
    for (const SettingsPageGroup section : allSettingsPageGroups) {
        if (!first) {
            auto* gap = new QListWidgetItem(this);
            // Without flags the gap can be neither selected nor reached with the arrow keys, so
            // chosen() gets only rows that have a page.
            gap->setFlags(Qt::NoItemFlags);
        }
        first = false;
        // Within a group the pages keep the order of allSettingsPages.
        for (const SettingsPage page : allSettingsPages) {
            if (group(page) != section) continue;
            auto* item = new QListWidgetItem(this);
            item->setData(pageRole, int(page));
        }
    }
    refresh();
    // Connected after the first refresh, so filling the list never counts as a choice by the user.
    connect(this, &QListWidget::itemSelectionChanged, this, [this] { chosen(); });
}

// Gives null for a page without a row. refresh() uses the result unchecked, so each page in
// allSettingsPages, and the one the navigation holds, must belong to a group in
// allSettingsPageGroups.
QListWidgetItem* SettingsSidebar::row(SettingsPage page) const {
    for (int index = 0; index < count(); ++index) {
        QListWidgetItem* each = item(index);
        if (each->data(pageRole).isValid() && SettingsPage(each->data(pageRole).toInt()) == page) return each;
    }
    return nullptr;
}

void SettingsSidebar::refresh() {
    // Selecting a row below would otherwise emit itemSelectionChanged and run chosen() in the
    // middle of the refresh.
    const QSignalBlocker quiet(this);
    for (const SettingsPage page : allSettingsPages) {
        QListWidgetItem* item = row(page);
        const QString shown = QString::fromStdString(title(page, model.listMode.get()));
        if (item->text() != shown) item->setText(shown);
    }
    QListWidgetItem* current = row(navigation.page.get());
    // Current and selected are separate states: a Ctrl-click can deselect the row that stays
    // current, so both are tested before the selection is put back.
    if (!current->isSelected() || currentItem() != current) setCurrentItem(current);
    viewport()->update();
}

void SettingsSidebar::chosen() {
    const auto selected = selectedItems();
    if (selected.isEmpty()) {
        // A page always stays selected.
        refresh();
        return;
    }
    const auto page = SettingsPage(selected.front()->data(pageRole).toInt());
    // The navigation's change comes back as a refresh(), which finds this row selected already and
    // leaves the selection alone.
    if (navigation.page.get() != page) navigation.page = page;
}

}  // namespace fenwarden
