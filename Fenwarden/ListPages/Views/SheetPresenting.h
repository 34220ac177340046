#pragma once

#include <functional>

#include <QDialog>
#include <QPointer>

namespace fenwarden {

// Opens a sheet window-modal and reports its end, whatever ends it; the
// sheet deletes itself afterwards. None for no sheet.
QPointer<QDialog> presentSheet(QDialog* sheet, std::function<void()> ended);

// Ends an open sheet because its subject went: `sheet` is cleared first, so
// the end it reports finds no sheet open.
void closeSheet(QPointer<QDialog>& sheet);

}  // namespace fenwarden
