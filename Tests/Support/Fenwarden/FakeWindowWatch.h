#pragma once

#include <utility>

#include "Fenwarden/PlatformUI/WindowWatch.h"
#include "Platform/Observation/Signal.h"

namespace fenwarden {

// For tests: the test says what is shown and when a window takes the focus.
class FakeWindowWatch final : public WindowWatch {
public:
    bool settingsWindowShown() const override { return shown; }
    platform::Subscription observeBecameKey(std::function<void()> handler) override {
        return keys.observe(std::move(handler));
    }
    void becomeKey() { keys.send(); }

    bool shown = false;

private:
    platform::Signal<> keys;
};

}  // namespace fenwarden
