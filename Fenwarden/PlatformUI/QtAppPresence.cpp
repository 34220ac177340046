#include "Fenwarden/PlatformUI/QtAppPresence.h"

#include <QApplication>
#include <QSystemTrayIcon>
#include <QWidget>

namespace fenwarden {

void QtAppPresence::showInDock() { dock.show(); }

void QtAppPresence::bringToFront() {
    // The active window if there is one, else the first one on screen: a
    // window manager gives the focus only to a window, not to a program.
    QWidget* window = QApplication::activeWindow();
    if (!window) {
        for (QWidget* candidate : QApplication::topLevelWidgets()) {
            if (candidate->isVisible() && !candidate->isMinimized()) {
                window = candidate;
                break;
            }
        }
    }
    if (!window) return;
    window->raise();
    window->activateWindow();
}

platform::Subscription QtAppPresence::observeBecameActive(std::function<void()> handler) {
    auto* application = QGuiApplication::instance();
    if (!application) return {};
    const auto connection = QObject::connect(
        static_cast<QGuiApplication*>(application), &QGuiApplication::applicationStateChanged, application,
        [handler = std::move(handler)](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive) handler();
        });
    return platform::Subscription([connection] { QObject::disconnect(connection); });
}

bool QtAppPresence::hasSystemTray() { return QSystemTrayIcon::isSystemTrayAvailable(); }

}  // namespace fenwarden
