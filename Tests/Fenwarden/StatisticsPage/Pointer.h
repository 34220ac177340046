/*
 * Sends made-up mouse events straight to a widget, so a test can hover and click without a real
 * pointer. Delivery is synchronous: the handlers have run when a call returns. A button is clicked
 * through its own click() instead, without mouse events.
 */
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMouseEvent>
#include <QWidget>

namespace fenwarden::statstest {

// The pointer moving over a widget, and clicks with its left button.
inline void sendMouse(QWidget& widget, QEvent::Type type, QPoint at, Qt::MouseButton button) {
    // Qt reports the buttons held after the event, so a press includes its button and a release
    // does not.
    const Qt::MouseButtons held = type == QEvent::MouseButtonPress ? Qt::MouseButtons(button) : Qt::NoButton;
    QMouseEvent event(type, QPointF(at), widget.mapToGlobal(QPointF(at)), button, held, Qt::NoModifier);
    QApplication::sendEvent(&widget, &event);
}

inline void pointerMove(QWidget& widget, QPoint at) { sendMouse(widget, QEvent::MouseMove, at, Qt::NoButton); }

inline void pointerClick(QWidget& widget, QPoint at) {
    if (auto* button = qobject_cast<QAbstractButton*>(&widget)) return button->click();
    pointerMove(widget, at);
    sendMouse(widget, QEvent::MouseButtonPress, at, Qt::LeftButton);
    sendMouse(widget, QEvent::MouseButtonRelease, at, Qt::LeftButton);
}

inline void pointerClick(QWidget& widget) { pointerClick(widget, widget.rect().center()); }

}  // namespace fenwarden::statstest
