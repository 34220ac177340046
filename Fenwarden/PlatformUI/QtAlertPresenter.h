#pragma once

#include <functional>

#include "Fenwarden/PlatformUI/AlertPresenter.h"

class QMessageBox;
class QWidget;

namespace fenwarden {

// Alerts as QMessageBoxes: window-modal on a window that can hold one
// (`open()`, the sheet), else application-modal. Buttons keep the alert's
// order, whatever their roles.
class QtAlertPresenter final : public AlertPresenter {
public:
    // `settingsWindow`: the settings window, when there is one.
    explicit QtAlertPresenter(std::function<QWidget*()> settingsWindow);

    void present(Alert alert, Response done) override;

    // The message box of an alert, laid out but not shown.
    static QMessageBox* makeBox(const Alert& alert, QWidget* parent);

private:
    std::function<QWidget*()> settingsWindow;
};

}  // namespace fenwarden
