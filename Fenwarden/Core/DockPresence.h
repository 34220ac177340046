#pragma once

#include <cstdint>
#include <vector>

namespace fenwarden {

// Whether the application shows as a regular application while one of its
// titled windows is open, or as an accessory of its tray icon otherwise.
//
// Linux has no Dock and its task bars list windows by themselves, so the
// policy changes nothing visible here; it is kept with its rules for the
// callers that ask for it. Main thread only.
class DockPresence {
public:
    enum class Policy { accessory, regular };

    // One window of the application, as the policy sees it.
    struct Window {
        uintptr_t id = 0;
        bool titled = true;
        bool panel = false;
        bool visible = false;
        bool minimized = false;
    };

    // The application's windows, from the toolkit.
    class Windows {
    public:
        virtual ~Windows() = default;
        virtual std::vector<Window> all() const = 0;
    };

    explicit DockPresence(const Windows& windows);

    // The application's own, over its Qt windows (defined with them).
    static DockPresence& shared();

    // Once the main menu and the appearance are in place; never undone.
    void arm() { armed = true; }
    bool isArmed() const { return armed; }
    Policy policy() const { return current; }

    // Called by every window opener before it brings the application forward.
    void show();
    // A window is about to close (`id` 0 when what closes is no window): the
    // step back runs on the next turn of the main queue.
    void windowWillClose(uintptr_t id);
    // The step back to accessory once no titled window but `closing` is open.
    void update(uintptr_t closing);

private:
    const Windows& windows;
    bool armed = false;
    Policy current = Policy::accessory;
};

}  // namespace fenwarden
