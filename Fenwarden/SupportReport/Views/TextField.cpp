/*
 * Sets a scrolling view inside a widget that paints the field itself. The view becomes a child and
 * loses its own fill, so what paintEvent draws shows through behind the text.
 */
#include "Fenwarden/SupportReport/Views/TextField.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

namespace fenwarden {

namespace {

constexpr qreal cornerRadius = 6;

}  // namespace

TextField::TextField(QAbstractScrollArea* view, QMargins margins, QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(margins);
    view->setParent(this);
    view->setFrameShape(QFrame::NoFrame);
    view->viewport()->setAutoFillBackground(false);
    view->setAutoFillBackground(false);
    layout->addWidget(view);
    // The keyboard focus that reaches the field goes to its text.
    setFocusProxy(view);
}

void TextField::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a pixel inwards keeps the whole 1-pixel line inside: 100 wide, its centre runs from 0.5
    // to 99.5.
    const QRectF edge = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(edge, cornerRadius, cornerRadius);
    painter.fillPath(shape, palette().color(QPalette::Base));
    painter.setPen(QPen(palette().color(QPalette::Mid), 1));
    painter.drawPath(shape);
}

}  // namespace fenwarden
