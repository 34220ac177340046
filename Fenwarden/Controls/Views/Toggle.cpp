/*
 * Paints a switch by hand on top of QAbstractButton, which supplies the checked state, the clicks
 * and the keyboard handling. The constructor makes the button checkable and fixes it to its size
 * hint. paintEvent then derives colours and knob position from the checked, enabled and focus
 * states, so no drawing state is stored.
 */
#include "Fenwarden/Controls/Views/Toggle.h"

#include <QPainter>

#include "Fenwarden/Controls/Views/ControlTexts.h"

namespace fenwarden {

namespace {

constexpr int trackWidth = 32;
constexpr int trackHeight = 18;
constexpr int knobInset = 2;

}  // namespace

Toggle::Toggle(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Gives 36 by 22, which leaves 2 pixels on each side of the track for the focus ring.
QSize Toggle::sizeHint() const { return {trackWidth + 4, trackHeight + 4}; }

void Toggle::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track((width() - trackWidth) / 2.0, (height() - trackHeight) / 2.0, trackWidth, trackHeight);
    const QPalette& colours = palette();
    // The Active group keeps the highlight colour of a switched-on toggle when its window loses
    // focus.
    QColor fill = isChecked() ? colours.color(QPalette::Active, QPalette::Highlight) : colours.color(QPalette::Mid);
    if (!isEnabled()) fill.setAlphaF(0.45f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(track, trackHeight / 2.0, trackHeight / 2.0);
    const double knob = trackHeight - 2 * knobInset;
    // At the hinted width the track runs from 2 to 34 and the knob is 14 wide, so its left edge is
    // at 34 - 2 - 14 = 18 when on and 2 + 2 = 4 when off.
    const double x = isChecked() ? track.right() - knobInset - knob : track.left() + knobInset;
    QColor knobColour(Qt::white);
    if (!isEnabled()) knobColour.setAlphaF(0.8f);
    painter.setBrush(knobColour);
    painter.drawEllipse(QRectF(x, track.top() + knobInset, knob, knob));
    if (hasFocus()) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(colours.color(QPalette::Highlight), 1.5));
        // The radius grows by the same 1.5 as the rectangle, so the ring stays parallel to the
        // track's round ends.
        painter.drawRoundedRect(track.adjusted(-1.5, -1.5, 1.5, 1.5), trackHeight / 2.0 + 1.5, trackHeight / 2.0 + 1.5);
    }
}

}  // namespace fenwarden
