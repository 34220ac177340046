/*
 * Raises the policy to regular when a window is shown and lowers it once no qualifying window
 * remains; before `arm()` neither happens.
 */
#include "Fenwarden/Core/DockPresence.h"

#include <algorithm>

#include "Platform/Dispatch/DispatchQueue.h"

namespace fenwarden {

DockPresence::DockPresence(const Windows& windows) : windows(windows) {}

void DockPresence::show() {
    if (armed && current != Policy::regular) current = Policy::regular;
}

void DockPresence::windowWillClose(uintptr_t id) {
    // The task holds a bare `this`, so the object must outlive it.
    platform::DispatchQueue::main().async([this, id] { update(id); });
}

void DockPresence::update(uintptr_t closing) {
    if (!armed || current != Policy::regular) return;
    const auto open = windows.all();
    const bool keepsRegular = std::any_of(open.begin(), open.end(), [closing](const Window& window) {
        // The closing window may still be listed, so it is left out by id.
        if (window.id == closing || !window.titled || window.panel) return false;
        return window.visible || window.minimized;
    });
    if (!keepsRegular) current = Policy::accessory;
}

}  // namespace fenwarden
