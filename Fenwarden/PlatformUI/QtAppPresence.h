#pragma once

#include "Fenwarden/Core/BridgeServices.h"
#include "Fenwarden/Core/DockPresence.h"

namespace fenwarden {

// The application as the desktop sees it, over Qt: the task-switcher policy
// is the dock presence's, and activation is the application state Qt reports.
class QtAppPresence final : public AppPresence {
public:
    explicit QtAppPresence(DockPresence& dock) : dock(dock) {}

    void showInDock() override;
    void bringToFront() override;
    platform::Subscription observeBecameActive(std::function<void()> handler) override;
    bool hasSystemTray() override;

private:
    DockPresence& dock;
};

}  // namespace fenwarden
