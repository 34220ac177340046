/*
 * Wraps one UpdateView in a fixed-size top-level window, offers key presses to the buttons the
 * view names at that moment, and tells the owner through a callback once a close is accepted.
 */
#include "Fenwarden/Updates/Views/UpdateWindow.h"

#include <QCloseEvent>
#include <QVBoxLayout>

#include "Fenwarden/PlatformUI/DialogKeys.h"
#include "Fenwarden/Updates/Views/UpdateView.h"

namespace fenwarden {

UpdateWindow::UpdateWindow(UpdateState& state, std::function<void()> closed)
    : content(new UpdateView(state)), closed(std::move(closed)) {
    // Named, not looked up: the product's name in every language.
    setWindowTitle(QStringLiteral("Fenwarden"));
    // CustomizeWindowHint switches off the default window hints, so the title and close button
    // have to be asked for by name.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The view was created without a parent; adding it to the layout makes it this window's child,
    // which the window then deletes.
    layout->addWidget(content);
    setFixedSize(content->size());
}

void UpdateWindow::closeEvent(QCloseEvent* event) {
    event->accept();
    if (closed) closed();
}

void UpdateWindow::keyPressEvent(QKeyEvent* event) {
    if (!pressDialogButton(*event, content->defaultButton(), content->escapeButton())) QWidget::keyPressEvent(event);
}

}  // namespace fenwarden
