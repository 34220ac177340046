/*
 * Translates Qt's top-level widgets into the window records of `DockPresence` and reports windows
 * as they receive a close event. The list and the close watch both use the widget's address as the
 * id, so a closing window can be matched to its record.
 */
#include "Fenwarden/PlatformUI/QtWindows.h"

#include <QApplication>
#include <QEvent>
#include <QFileDialog>

namespace fenwarden {

DockPresence::Window presenceWindow(const QWidget& window) {
    const Qt::WindowType type = window.windowType();
    const bool framed = !(window.windowFlags() & Qt::FramelessWindowHint);
    // A minimised widget still answers true to `isVisible()`, so `visible` has to exclude it
    // explicitly.
    return DockPresence::Window{
        .id = reinterpret_cast<uintptr_t>(&window),
        .titled = framed && (type == Qt::Window || type == Qt::Dialog || type == Qt::Tool),
        .panel = type == Qt::Tool || qobject_cast<const QFileDialog*>(&window) != nullptr,
        .visible = window.isVisible() && !window.isMinimized(),
        .minimized = window.isMinimized(),
    };
}

std::vector<DockPresence::Window> QtWindowList::all() const {
    std::vector<DockPresence::Window> windows;
    for (const QWidget* window : QApplication::topLevelWidgets()) windows.push_back(presenceWindow(*window));
    return windows;
}

WindowCloseWatch::WindowCloseWatch(DockPresence& presence, QObject* parent) : QObject(parent), presence(presence) {
    // `parent` must not be null. Installed on the application object, the filter sees the events
    // of every object in the main thread.
    parent->installEventFilter(this);
}

bool WindowCloseWatch::eventFilter(QObject* watched, QEvent* event) {
    // The widget check makes the cast below valid, since objects that are not widgets pass through
    // here too.
    if (event->type() == QEvent::Close && watched->isWidgetType()) {
        const auto* widget = static_cast<QWidget*>(watched);
        if (widget->isWindow()) presence.windowWillClose(reinterpret_cast<uintptr_t>(widget));
    }
    // The event goes on to the window, which handles it only after this notice and may still
    // refuse to close.
    return false;
}

DockPresence& DockPresence::shared() {
    static auto* windows = new QtWindowList;
    static auto* presence = new DockPresence(*windows);
    return *presence;
}

}  // namespace fenwarden
