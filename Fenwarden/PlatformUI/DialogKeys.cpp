/*
 * Turns a window's Return, Enter and Escape keys into button clicks, accepting the event only when
 * the matching button exists.
 */
#include "Fenwarden/PlatformUI/DialogKeys.h"

#include <QKeyEvent>
#include <QPushButton>

namespace fenwarden {

bool pressDialogButton(QKeyEvent& event, QPushButton* defaultButton, QPushButton* escapeButton) {
    QPushButton* target = nullptr;
    if (event.key() == Qt::Key_Return || event.key() == Qt::Key_Enter) target = defaultButton;
    if (event.key() == Qt::Key_Escape) target = escapeButton;
    if (!target) return false;
    if (target->isEnabled()) target->click();
    // A disabled button still uses up its key.
    event.accept();
    return true;
}

}  // namespace fenwarden
