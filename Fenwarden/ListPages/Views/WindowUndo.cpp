// Where a window keeps its undo manager.

#include <QApplication>
#include <QObject>
#include <QWidget>

#include "Fenwarden/PlatformUI/UndoManager.h"

namespace fenwarden {

namespace {

const QString holderName = QStringLiteral("fenwarden.undoManager");

// Lives as a child of its window, so the manager ends with the window.
class UndoHolder final : public QObject {
public:
    explicit UndoHolder(QWidget& window) : QObject(&window), manager(std::make_shared<UndoManager>()) {
        setObjectName(holderName);
    }
    std::shared_ptr<UndoManager> manager;
};

std::shared_ptr<UndoManager> managerOfWindow(const QWidget* widget) {
    if (!widget) return nullptr;
    const auto* holder = dynamic_cast<UndoHolder*>(
        widget->window()->findChild<QObject*>(holderName, Qt::FindDirectChildrenOnly));
    return holder ? holder->manager : nullptr;
}

}  // namespace

std::shared_ptr<UndoManager> UndoManager::of(const QWidget* widget) {
    if (auto own = managerOfWindow(widget)) return own;
    return managerOfWindow(QApplication::activeWindow());
}

std::shared_ptr<UndoManager> UndoManager::attach(QWidget& window) {
    if (auto own = managerOfWindow(&window)) return own;
    return (new UndoHolder(*window.window()))->manager;
}

}  // namespace fenwarden
