#pragma once

// The toolkit and the system around the application, as the launch sequence
// and the status menu's delegate reach them; PlatformUI's Qt shell and status
// item answer them. Main thread only.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Fenwarden/Core/InstanceMessage.h"

namespace fenwarden {

// What the status menu tells its delegate.
class StatusMenuEvents {
public:
    virtual ~StatusMenuEvents() = default;
    // Before the menu opens: fill it.
    virtual void menuNeedsUpdate() = 0;
    virtual void menuWillOpen() = 0;
    virtual void menuDidClose() = 0;
    // An item is highlighted: whether it has a submenu (false when none is).
    virtual void menuWillHighlightItem(bool hasSubmenu) = 0;
};

class ApplicationShell {
public:
    virtual ~ApplicationShell() = default;
    // Other running instances of this program of this user.
    virtual std::vector<int32_t> otherInstances() = 0;
    virtual bool processRuns(int32_t pid) = 0;
    // Hands files or a reopen to the running instance; answers whether
    // it took them.
    virtual bool handOver(const InstanceMessage& message) = 0;
    // Takes what later starts hand over.
    virtual void listenForInstances(std::function<void(const InstanceMessage&)> received) = 0;
    virtual void terminate() = 0;

    virtual void buildMainMenu() = 0;
    virtual void applyStoredAppearance() = 0;
    // Arms the Dock-presence policy and hands it every window that closes.
    virtual void armDockPresence() = 0;
    // Gives the status item its menu, whose events go to `events`.
    virtual void attachStatusMenu(StatusMenuEvents& events) = 0;
    // The status item's image by name (none when there is no such
    // image), dimmed or not, and its tool tip.
    virtual void showStatusImage(std::string_view image, bool dimmed, const std::string& title) = 0;
    // Whether the desktop shows status items at all.
    virtual bool hasSystemTray() = 0;
};

}  // namespace fenwarden
