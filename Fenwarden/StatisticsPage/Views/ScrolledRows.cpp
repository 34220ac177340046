/*
 * Gives a long list its full height while building widgets only for the lines in or near the
 * visible part. setLines() records the heights and starts over; showing, moving, scrolling and
 * changes of the watched ancestors call build() again, which keeps the widgets still wanted, makes
 * the new ones and discards the others. The scroll area is looked up on each show, before
 * building, because the visible range is measured against it.
 */
#include "Fenwarden/StatisticsPage/Views/ScrolledRows.h"

#include <cmath>
#include <limits>

#include <QEvent>
#include <QScrollArea>
#include <QScrollBar>

namespace fenwarden {

ScrolledRows::ScrolledRows(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(0);
}

void ScrolledRows::setLines(std::vector<Line> given) {
    lines = std::move(given);
    std::vector<double> each;
    each.reserve(lines.size());
    for (const auto& line : lines) each.push_back(double(std::max(line.height, 1)));
    heights = EditableListRules::RowHeights::each(each);
    // The top of the line after the last one is the height of them all. Fixing it lets the page
    // scroll as if every line existed.
    setFixedHeight(int(std::ceil(heights.top(heights.count()))));
    build(true);
}

QSize ScrolledRows::sizeHint() const { return {0, int(std::ceil(heights.top(heights.count())))}; }

void ScrolledRows::showEvent(QShowEvent* event) {
    watchScroller();
    build(false);
    QWidget::showEvent(event);
}

void ScrolledRows::resizeEvent(QResizeEvent* event) {
    // Only the width follows; line heights change through setLines() alone.
    for (const auto& [index, widget] : widgets) widget->resize(width(), widget->height());
    QWidget::resizeEvent(event);
}

void ScrolledRows::moveEvent(QMoveEvent* event) {
    build(false);
    QWidget::moveEvent(event);
}

bool ScrolledRows::eventFilter(QObject* object, QEvent* event) {
    const auto type = event->type();
    if (type == QEvent::Move || type == QEvent::Resize) build(false);
    return QWidget::eventFilter(object, event);
}

// Every widget between this one and the scroll area's viewport may move
// this one within the visible part; all of them are watched.
void ScrolledRows::watchScroller() {
    QScrollArea* found = nullptr;
    for (QWidget* above = parentWidget(); above && !found; above = above->parentWidget()) {
        found = qobject_cast<QScrollArea*>(above);
    }
    if (found == scroller) return;
    for (const auto& widget : watched) {
        // A watched widget may have been destroyed since, which leaves its pointer null.
        if (widget) widget->removeEventFilter(this);
    }
    watched.clear();
    if (scroller) disconnect(scroller->verticalScrollBar(), nullptr, this, nullptr);
    scroller = found;
    if (!found) return;
    for (QWidget* above = parentWidget(); above && above != found; above = above->parentWidget()) {
        above->installEventFilter(this);
        watched.emplace_back(above);
    }
    connect(found->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { build(false); });
}

void ScrolledRows::build(bool anew) {
    // Built when shown: before that no scroll area tells what is visible.
    if (!isVisible()) {
        // Hidden with widgets still built: the range is emptied below, so all of them go, and the
        // next show builds afresh.
        anew = true;
        if (widgets.empty()) return;
    }
    double top = 0;
    double most = std::numeric_limits<double>::infinity();
    if (scroller && scroller->viewport()->isAncestorOf(this)) {
        // The viewport's top edge in this widget's coordinates. Scrolled 300 pixels past that
        // edge, `top` is 300; starting 200 below it, -200. With a viewport 600 high, -700 means
        // that nothing shows yet.
        top = mapFrom(scroller->viewport(), QPoint(0, 0)).y();
        most = scroller->viewport()->height();
        // Above the visible part: nothing of it shows yet.
        if (top + most <= 0) most = 0;
    }
    auto range = EditableListRules::builtRows(heights, most, top);
    if (!isVisible()) range.end = range.first;
    std::map<size_t, QWidget*> kept;
    for (size_t index = range.first; index < range.end; ++index) {
        const auto found = widgets.find(index);
        if (!anew && found != widgets.end()) {
            kept.emplace(index, found->second);
            // Widgets that stay are taken out of the old map, so whatever is left in it after the
            // loop is what has to go.
            widgets.erase(found);
            continue;
        }
        if (!lines[index].make) continue;
        QWidget* widget = lines[index].make();
        if (!widget) continue;
        widget->setParent(this);
        // Kept widgets need no new position, since the heights change only in setLines(), which
        // rebuilds every line.
        widget->setGeometry(0, int(std::lround(heights.top(index))), width(), lines[index].height);
        widget->show();
        kept.emplace(index, widget);
    }
    // Widgets that left go on the next turn: one of them may be delivering
    // the click that led here.
    for (const auto& [index, widget] : widgets) {
        // Deletion waits for the event loop, so the old widget is hidden at once to keep it from
        // showing along with its replacement.
        widget->hide();
        widget->deleteLater();
    }
    widgets = std::move(kept);
}

}  // namespace fenwarden
