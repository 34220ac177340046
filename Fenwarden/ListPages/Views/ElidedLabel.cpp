/*
 * Keeps the whole text apart from the shortened one that QLabel displays, and cuts it anew when
 * the text, the width or the font changes. Layouts are told the width of the whole text, not of
 * the shortened one, so a label that was cut can grow back once there is room.
 */
#include "Fenwarden/ListPages/Views/ElidedLabel.h"

#include <QEvent>
#include <QMouseEvent>

namespace fenwarden {

namespace {

// Enough for a few letters and the ellipsis.
constexpr int leastWidth = 40;

}  // namespace

ElidedLabel::ElidedLabel(const std::string& text, Qt::TextElideMode mode, QWidget* parent)
    : QLabel(parent), mode(mode) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setFullText(text);
}

void ElidedLabel::setFullText(const std::string& text) {
    full = QString::fromStdString(text);
    setAccessibleName(full);
    elide();
    updateGeometry();
}

QSize ElidedLabel::sizeHint() const {
    return {fontMetrics().horizontalAdvance(full) + 2, QLabel::sizeHint().height()};
}

QSize ElidedLabel::minimumSizeHint() const { return {leastWidth, QLabel::minimumSizeHint().height()}; }

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) elide();
}

void ElidedLabel::mouseDoubleClickEvent(QMouseEvent* event) {
    if (onDoubleClick && event->button() == Qt::LeftButton) return onDoubleClick();
    QLabel::mouseDoubleClickEvent(event);
}

void ElidedLabel::elide() {
    const QString shown = fontMetrics().elidedText(full, mode, std::max(width(), leastWidth));
    // Setting a text makes QLabel update its geometry, which can bring another resize; leaving an
    // equal text alone ends that round.
    if (shown != text()) setText(shown);
}

}  // namespace fenwarden
