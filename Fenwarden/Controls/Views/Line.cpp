/*
 * Lays widgets out in a row through calls that can be chained, and builds labelled control rows
 * from it.
 */
#include "Fenwarden/Controls/Views/Line.h"

#include "Fenwarden/Controls/Views/ControlTexts.h"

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
    // The fixed spacing holds the minimum and the stretch takes spare width; with 0 only the
    // stretch is added.
    if (least > 0) row->addSpacing(least);
    row->addStretch(1);
    return *this;
}

Line* labelled(const std::string& title, const std::string& detail, QWidget* control) {
    // The line has no parent yet, so the caller must place it in one.
    auto* line = new Line(Qt::AlignVCenter);
    auto* labels = new Labels(title, detail);
    line->add(labels, 1).add(control);
    control->setAccessibleName(QString::fromStdString(title));
    return line;
}

}  // namespace fenwarden
