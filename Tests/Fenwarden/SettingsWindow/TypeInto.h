#pragma once

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>

namespace fenwarden::testing {

// Replaces a field's text as typing does, so the field reports an edit; an
// empty text is one Backspace over the selected whole.
inline void typeInto(QLineEdit& field, const QString& text) {
    field.selectAll();
    const bool erase = text.isEmpty();
    QKeyEvent key(QEvent::KeyPress, erase ? Qt::Key_Backspace : 0, Qt::NoModifier, text);
    QApplication::sendEvent(&field, &key);
}

}  // namespace fenwarden::testing
