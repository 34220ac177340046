#include "Fenwarden/Updates/Views/UpdateWindow.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QVBoxLayout>

#include "Fenwarden/Updates/Views/UpdateView.h"

namespace fenwarden {

UpdateWindow::UpdateWindow(UpdateState& state, std::function<void()> closed)
    : content(new UpdateView(state)), closed(std::move(closed)) {
    // Named, not looked up: the product's name in every language.
    setWindowTitle(QStringLiteral("Fenwarden"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
    setFixedSize(content->size());
}

void UpdateWindow::closeEvent(QCloseEvent* event) {
    event->accept();
    if (closed) closed();
}

void UpdateWindow::keyPressEvent(QKeyEvent* event) {
    QPushButton* target = nullptr;
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) target = content->defaultButton();
    if (event->key() == Qt::Key_Escape) target = content->escapeButton();
    if (!target) {
        QWidget::keyPressEvent(event);
        return;
    }
    target->click();
    event->accept();
}

}  // namespace fenwarden
