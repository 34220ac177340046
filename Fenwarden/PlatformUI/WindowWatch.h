#pragma once

#include <functional>

#include "Platform/Observation/Signal.h"
#include "Platform/Observation/Subscription.h"

namespace fenwarden {

// The application's windows, as status polling cares about them. Main
// thread only.
class WindowWatch {
public:
    virtual ~WindowWatch() = default;
    // A settings-type window is on screen: a visible top-level window that is
    // no dialog, tool window or popup.
    virtual bool settingsWindowShown() const = 0;
    // Runs `becameKey` each time one of the application's windows takes the focus.
    virtual platform::Subscription observeBecameKey(std::function<void()> becameKey) = 0;
};

// The application's Qt windows.
class QtWindowWatch final : public WindowWatch {
public:
    QtWindowWatch();
    ~QtWindowWatch() override;
    bool settingsWindowShown() const override;
    platform::Subscription observeBecameKey(std::function<void()> becameKey) override;

private:
    platform::Signal<> becameKey;
    class Connection;
    Connection* connection;
};

}  // namespace fenwarden
