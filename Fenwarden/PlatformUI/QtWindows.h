#pragma once

#include <vector>

#include <QObject>
#include <QWidget>

#include "Fenwarden/Core/DockPresence.h"

namespace fenwarden {

// One top-level widget as the presence policy sees it: file dialogs and tool
// windows are panels; popups and frameless windows have no title bar.
DockPresence::Window presenceWindow(const QWidget& window);

// The application's top-level widgets.
class QtWindowList final : public DockPresence::Windows {
public:
    std::vector<DockPresence::Window> all() const override;
};

// Hands every top-level window that is about to close to `DockPresence`;
// installed once on the application object, for the life of the process.
class WindowCloseWatch final : public QObject {
public:
    WindowCloseWatch(DockPresence& presence, QObject* parent);
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    DockPresence& presence;
};

}  // namespace fenwarden
