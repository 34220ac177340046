/*
 * Centres a form of limited width in a scroll area and reports its place to the nearest sink
 * above. An event filter on the form starts each report.
 */
#include "Fenwarden/Controls/Views/Page.h"

#include <QEvent>
#include <QHBoxLayout>

namespace fenwarden {

namespace {

constexpr int formMargin = 20;
constexpr int sectionSpacing = 18;

}  // namespace

void reportColumnOf(QWidget& column) {
    for (QWidget* above = column.parentWidget(); above; above = above->parentWidget()) {
        // The sink is not a widget type, so an ancestor is found only if its class derives from
        // both.
        if (auto* sink = dynamic_cast<PageColumnSink*>(above)) {
            const QPoint corner = column.mapTo(above, QPoint(0, 0));
            sink->reportColumn(PageColumnPlace::measured(corner.x(), column.width()));
            return;
        }
    }
}

Page::Page(QWidget* parent) : QScrollArea(parent) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* canvas = new QWidget;
    canvas->setAutoFillBackground(false);
    auto* centring = new QHBoxLayout(canvas);
    centring->setContentsMargins(0, 0, 0, 0);
    form = new QWidget(canvas);
    form->setMaximumWidth(int(pageColumnWidth));
    form->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    sections = new QVBoxLayout(form);
    sections->setContentsMargins(formMargin, 10, formMargin, formMargin);
    sections->setSpacing(sectionSpacing);
    sections->addStretch(1);
    centring->addStretch(0);
    // The form takes the width first, up to its maximum; what remains is shared by the two sides.
    centring->addWidget(form, 1);
    centring->addStretch(0);
    setWidget(canvas);
    viewport()->setAutoFillBackground(false);
    canvas->setBackgroundRole(QPalette::Window);
    form->installEventFilter(this);
}

// The constructor's stretch stays last and holds the sections at the top: with two sections the
// count is 3, and the next goes in at index 2.
void Page::add(QWidget* section) { sections->insertWidget(sections->count() - 1, section); }

bool Page::eventFilter(QObject* watched, QEvent* event) {
    if (watched == form && (event->type() == QEvent::Resize || event->type() == QEvent::Move ||
                            event->type() == QEvent::Show)) {
        // Show matters for a page that reappears at an unchanged place, which brings no move or
        // resize.
        reportColumnOf(*form);
    }
    return QScrollArea::eventFilter(watched, event);
}

}  // namespace fenwarden
