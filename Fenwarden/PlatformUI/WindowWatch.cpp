/*
 * Reports when a window of the application gains focus and whether an ordinary window is visible.
 * Qt's focus signal is passed on to the observers, except when focus goes to no window.
 */
#include "Fenwarden/PlatformUI/WindowWatch.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QWidget>
#include <QWindow>

namespace fenwarden {

class QtWindowWatch::Connection {
public:
    QMetaObject::Connection focus;
};

QtWindowWatch::QtWindowWatch() : connection(new Connection) {
    connection->focus = QObject::connect(qApp, &QGuiApplication::focusWindowChanged, [this](QWindow* window) {
        if (window) becameKey.send();
    });
}

QtWindowWatch::~QtWindowWatch() {
    // The connection has no receiver object to end it, and its lambda uses this one.
    QObject::disconnect(connection->focus);
    delete connection;
}

bool QtWindowWatch::settingsWindowShown() const {
    for (const QWidget* widget : QApplication::topLevelWidgets()) {
        // Dialogs, menus and tool tips have other window types and don't count.
        if (widget->isVisible() && widget->windowType() == Qt::Window) return true;
    }
    return false;
}

platform::Subscription QtWindowWatch::observeBecameKey(std::function<void()> handler) {
    return becameKey.observe(std::move(handler));
}

}  // namespace fenwarden
