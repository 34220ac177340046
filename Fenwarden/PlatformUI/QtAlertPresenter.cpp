#include "Fenwarden/PlatformUI/QtAlertPresenter.h"

#include <algorithm>
#include <utility>

#include "Platform/Localization/Localization.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

namespace fenwarden {

namespace {

// Marks the message boxes of our alerts, so a window holding one gets no second.
constexpr const char* alertProperty = "fenwardenAlert";

bool holdsAlert(const QWidget& window) {
    for (const auto* box : window.findChildren<QMessageBox*>(Qt::FindDirectChildrenOnly))
        if (box->property(alertProperty).toBool() && box->isVisible()) return true;
    return false;
}

// A visible, plain window (no dialog, tool window or popup) with no alert.
bool canHoldSheet(const QWidget* window) {
    if (!window || !window->isVisible() || !window->isWindow()) return false;
    return window->windowType() == Qt::Window && !holdsAlert(*window);
}

QMessageBox::Icon iconOf(Alert::Style style) {
    switch (style) {
        case Alert::Style::informational: return QMessageBox::Information;
        case Alert::Style::critical: return QMessageBox::Critical;
        case Alert::Style::warning: break;
    }
    return QMessageBox::Warning;
}

// The response of the button clicked; a box closed otherwise answers with
// its cancel button, else its last one.
int responseOf(const QMessageBox& box, const QList<QPushButton*>& buttons, const Alert& alert) {
    const auto clicked = buttons.indexOf(qobject_cast<QPushButton*>(box.clickedButton()));
    if (clicked >= 0) return Alert::response(static_cast<size_t>(clicked));
    for (size_t index = 0; index < alert.buttons.size(); ++index)
        if (alert.buttons[index].cancel) return Alert::response(index);
    return Alert::response(buttons.size() - 1);
}

}  // namespace

QtAlertPresenter::QtAlertPresenter(std::function<QWidget*()> settingsWindow)
    : settingsWindow(std::move(settingsWindow)) {}

QMessageBox* QtAlertPresenter::makeBox(const Alert& given, QWidget* parent) {
    Alert alert = given;
    if (alert.buttons.empty()) alert.buttons.push_back({.title = platform::localized("OK"), .isDefault = true});
    auto* box = new QMessageBox(parent);
    box->setProperty(alertProperty, true);
    box->setIcon(iconOf(alert.style));
    box->setText(QString::fromStdString(alert.message));
    box->setInformativeText(QString::fromStdString(alert.informativeText));
    // One role for all, so the buttons keep the alert's order.
    QList<QPushButton*> buttons;
    const bool hasDefault =
        std::any_of(alert.buttons.begin(), alert.buttons.end(), [](const Alert::Button& each) { return each.isDefault; });
    for (const auto& each : alert.buttons) {
        auto* button = box->addButton(QString::fromStdString(each.title), QMessageBox::ActionRole);
        button->setProperty("destructive", each.destructive);
        // Without a default button Return answers nothing, not even the
        // button that has the focus.
        if (!hasDefault) button->setAutoDefault(false);
        if (each.isDefault) box->setDefaultButton(button);
        if (each.cancel) box->setEscapeButton(button);
        buttons << button;
    }
    QObject::connect(box, &QMessageBox::finished, box, [box, buttons, alert] {
        box->setProperty("alertResponse", responseOf(*box, buttons, alert));
    });
    return box;
}

void QtAlertPresenter::present(Alert alert, Response done) {
    QWidget* window = nullptr;
    for (QWidget* candidate : {QApplication::activeWindow(), settingsWindow ? settingsWindow() : nullptr}) {
        if (canHoldSheet(candidate)) {
            window = candidate;
            break;
        }
    }
    QMessageBox* box = makeBox(alert, window);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QMessageBox::finished, box, [box, done = std::move(done)] {
        if (done) done(box->property("alertResponse").toInt());
    });
    if (window) {
        box->open();  // window-modal: a sheet on the window
        return;
    }
    box->setWindowModality(Qt::ApplicationModal);
    box->show();
    box->raise();
    box->activateWindow();
}

}  // namespace fenwarden
