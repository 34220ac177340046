#pragma once

class QKeyEvent;
class QPushButton;

namespace fenwarden {

// A window's keys as a dialog's: Return and Enter press `defaultButton`,
// Escape presses `escapeButton` (a disabled one stays unpressed). Answers
// whether the key was one of them and is taken; a missing button leaves its
// key to the window. For a window's keyPressEvent, which the focused control
// reaches only with keys it does not take itself.
bool pressDialogButton(QKeyEvent& event, QPushButton* defaultButton, QPushButton* escapeButton);

}  // namespace fenwarden
