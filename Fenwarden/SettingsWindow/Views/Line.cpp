/*
 * A horizontal row without margins and with 10 between its widgets, filled in the order of its
 * chained calls.
 */
#include "Fenwarden/SettingsWindow/Views/Line.h"

namespace fenwarden {

Line::Line(Qt::Alignment alignment, QWidget* parent) : QWidget(parent), row(new QHBoxLayout(this)), alignment(alignment) {
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

Line& Line::add(QWidget* view, int stretch) {
    row->addWidget(view, stretch, alignment);
    return *this;
}

Line& Line::addSpace(int least) {
    // A least of zero or less adds only the stretch.
    if (least > 0) row->addSpacing(least);
    row->addStretch(1);
    return *this;
}

}  // namespace fenwarden
