/*
 * Shows a list of equal rows while building widgets just for a range around the visible part. New
 * items, scrolling and a resized canvas lead to layoutRows(), which reuses rows by id, makes
 * missing ones and drops the rest. Ids must be distinct, as the map of built rows holds one row
 * for each. Setting the flash set scrolls to a row, setting the lit set draws plates, and timers
 * on the main queue empty both. Removal and reordering go out through the callbacks in Options,
 * and the owner answers with setItems().
 */
#include "Fenwarden/ListPages/Views/EditableList.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <utility>

#include <QEvent>
#include <QMenu>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "Fenwarden/ListPages/EditableListRules.h"
#include "Fenwarden/ListPages/Views/EditableRow.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

namespace {

// How long a flash or lit set lives.
constexpr double setLife = 2.0;

// Rounds up so that no part of a row is cut off: 35.5 becomes 36.
int pixels(double length) { return int(std::ceil(length)); }

// Passes every assignment, also of an equal set: each one is a new setting.
constexpr platform::ObserveOptions everySetting{.skipCurrent = true, .removeDuplicates = false};

}  // namespace

EditableList::EditableList(Options given, QWidget* parent)
    : QWidget(parent), options(std::move(given)), area(new QScrollArea(this)), canvas(new QWidget) {
    assert(options.flash && options.row && options.remove);
    assert(std::isfinite(options.rowHeight) && options.rowHeight > 0);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(area);
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setWidget(canvas);
    area->viewport()->setAutoFillBackground(false);
    canvas->setAutoFillBackground(false);
    canvas->installEventFilter(this);
    connect(area->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) { scrolled(value); });

    watches.insert(options.flash->observe(
        [this](const Ids& set) {
            // Stored before the scroll is tried: ids that are not among the items yet stay here
            // until setItems() brings them.
            reveal = set;
            scrollToReveal();
            expireFlash(set);
        },
        everySetting));
    // A set made before this list is shown once its items come.
    reveal = options.flash->get();
    // The observer skips the value that is already there, so its timer is started by hand.
    expireFlash(options.flash->get());
    if (options.lit) {
        watches.insert(options.lit->observe(
            [this](const Ids& set) {
                showLit(set, false);
                expireLit(set);
            },
            everySetting));
        showLit(options.lit->get(), false);
        expireLit(options.lit->get());
    }
    // The count stays at 0, so this call does not try the pending reveal.
    setItems({});
}

EditableList::~EditableList() = default;

void EditableList::setItems(std::vector<std::string> ids) {
    const bool countChanged = ids.size() != items.size();
    // Replaced before the heights below change, since resizing the canvas can call layoutRows()
    // through the event filter.
    items = std::move(ids);
    const auto rows = EditableListRules::builtRows(items.size(), options.rowHeight, options.most, top);
    const auto policy = rows.scrolls ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff;
    area->setVerticalScrollBarPolicy(policy);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    canvas->setFixedHeight(pixels(rows.full));
    area->setFixedHeight(pixels(rows.shown));
    setFixedHeight(pixels(rows.shown));
    // Works out the range again: the new heights may have moved the scroll bar and with it top.
    layoutRows();
    if (countChanged) scrollToReveal();
}

void EditableList::renewRows() {
    // Emptying the map first leaves layoutRows() no row to reuse, so it builds the range afresh.
    dropRows(std::exchange(built, {}));
    layoutRows();
}

void EditableList::setFirst(bool first) {
    if (options.first == first) return;
    options.first = first;
    if (items.empty()) return;
    // Only the row at index 0 depends on this flag; if it is not built now, layoutRows() passes
    // the flag on later.
    if (EditableRow* row = rowOf(items.front())) row->setFirst(firstRow(0));
}

EditableRow* EditableList::rowOf(const std::string& id) const {
    const auto found = built.find(id);
    return found == built.end() ? nullptr : found->second;
}

void EditableList::fillMenu(size_t index, QMenu& menu) {
    if (index >= items.size()) return;
    if (options.menu) options.menu(index, menu);
    QAction* removal = menu.addAction(QString::fromStdString(platform::localized("Remove")));
    connect(removal, &QAction::triggered, this, [this, id = items[index]] { options.remove(id); });
}

void EditableList::layoutRows() {
    const auto rows = EditableListRules::builtRows(items.size(), options.rowHeight, options.most, top);
    std::map<std::string, EditableRow*> kept;
    for (size_t index = rows.first; index < rows.end; ++index) {
        const std::string& id = items[index];
        const auto found = built.find(id);
        EditableRow* row = found == built.end() ? makeRow(index) : found->second;
        // Taken out of the old map, so that what remains there after the loop are the rows out of
        // range.
        if (found != built.end()) built.erase(found);
        // A reused row may have moved: an item inserted at the front turns index 0 into 1, and
        // that row now needs a divider.
        row->setFirst(firstRow(index));
        // With a height of 35.5, rows 1 and 2 start at 36 and 71 and are 36 tall, so rounding
        // makes them overlap by a pixel and leaves no gap.
        row->setGeometry(0, pixels(double(index) * options.rowHeight), canvas->width(), pixels(options.rowHeight));
        kept.emplace(id, row);
    }
    dropRows(built);
    built = std::move(kept);
}

void EditableList::dropRows(const std::map<std::string, EditableRow*>& rows) {
    // They go on the next turn: one of them may be delivering the click that led here.
    for (const auto& [id, row] : rows) {
        // Hidden at once, because the row lives on until the event loop deletes it.
        row->hide();
        row->deleteLater();
    }
}

EditableRow* EditableList::makeRow(size_t index) {
    // The callbacks hold the id and not the index, as the row is kept while items move around it.
    // The menu looks up the current index when it opens.
    const std::string id = items[index];
    auto* row = new EditableRow(firstRow(index), [this, id] { options.remove(id); }, options.row(index), canvas);
    row->setPlateMargin(margin());
    row->setMenu([this, id](QMenu& menu) {
        const auto at = std::find(items.begin(), items.end(), id);
        if (at != items.end()) fillMenu(size_t(at - items.begin()), menu);
    });
    if (options.reorder) row->setReorder(id, [this, id](const std::string& dragged) { dropped(dragged, id); });
    // A row scrolled into view while its id is lit gets its plate at once.
    row->setLit(litShown.contains(id), false);
    row->show();
    return row;
}

bool EditableList::firstRow(size_t index) const { return options.first && index == 0; }

int EditableList::margin() const { return options.lit ? int(EditableListRules::plateMargin) : 0; }

void EditableList::scrolled(int offset) {
    const double recorded = EditableListRules::recordedTop(top, offset, options.rowHeight);
    if (recorded == top) return;
    top = recorded;
    layoutRows();
}

void EditableList::scrollToReveal() {
    const auto index = EditableListRules::revealIndex(items, reveal);
    if (!index) return;
    reveal.clear();
    target = *index;
    QPointer<EditableList> self(this);
    // Put off to a later turn so that the scroll bar's range can follow the new height first. The
    // target is read when the block runs, so the latest of several requests counts.
    platform::DispatchQueue::main().async([self] {
        if (!self) return;
        const double height = self->options.rowHeight;
        const size_t marker = EditableListRules::markerIndex(self->target, self->items.size());
        // Centres the row: for marker 20, height 36 and an area of 360 it is 20.5 * 36 - 180 =
        // 558. Marker 0 gives -162, which the clamp raises to the bar's minimum.
        const double centre = (double(marker) + 0.5) * height - self->area->height() / 2.0;
        QScrollBar& bar = *self->area->verticalScrollBar();
        bar.setValue(std::clamp(int(std::lround(centre)), bar.minimum(), bar.maximum()));
    });
}

void EditableList::expireFlash(const Ids& set) {
    if (set.empty()) return;
    QPointer<EditableList> self(this);
    platform::DispatchQueue::main().asyncAfter(setLife, [self, set] {
        // A different set assigned meanwhile is left to its own timer. Emptying the set calls the
        // observer again, which also clears a reveal still waiting and starts no new timer.
        if (self && self->options.flash->get() == set) *self->options.flash = Ids{};
    });
}

void EditableList::expireLit(const Ids& set) {
    if (!options.lit || set.empty()) return;
    QPointer<EditableList> self(this);
    platform::DispatchQueue::main().asyncAfter(setLife, [self, set] {
        if (!self || self->options.lit->get() != set) return;
        // Fades before the set is emptied: the observer then finds nothing lit any more, whereas
        // the other way round it would remove the plates without a fade.
        self->showLit({}, true);
        *self->options.lit = Ids{};
    });
}

void EditableList::showLit(const Ids& set, bool fade) {
    for (const auto& [id, row] : built) {
        // Touches just the rows whose state changes. Rows not built get theirs from litShown in
        // makeRow().
        if (litShown.contains(id) != set.contains(id)) row->setLit(set.contains(id), fade);
    }
    litShown = set;
}

void EditableList::dropped(const std::string& dragged, const std::string& onto) {
    // The id comes out of drag data and may belong to another list, so unknown ids are ignored, as
    // is a row dropped on itself.
    const bool known = std::find(items.begin(), items.end(), dragged) != items.end();
    if (known && dragged != onto && options.reorder) options.reorder(dragged, onto);
}

bool EditableList::eventFilter(QObject* watched, QEvent* event) {
    // No layout manages the rows, so a new canvas width reaches them only through layoutRows().
    if (watched == canvas && event->type() == QEvent::Resize) layoutRows();
    return QWidget::eventFilter(watched, event);
}

}  // namespace fenwarden
