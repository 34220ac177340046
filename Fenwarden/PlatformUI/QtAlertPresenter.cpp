#include "Fenwarden/PlatformUI/QtAlertPresenter.h"

#include <utility>

#include <QMessageBox>

namespace fenwarden {

QtAlertPresenter::QtAlertPresenter(std::function<QWidget*()> settingsWindow)
    : settingsWindow(std::move(settingsWindow)) {}

void QtAlertPresenter::present(Alert, Response) {}

QMessageBox* QtAlertPresenter::makeBox(const Alert&, QWidget* parent) { return new QMessageBox(parent); }

}  // namespace fenwarden
