#pragma once

// Runs an action once the change notices it watches have been quiet for a
// while: a burst of notices leads to one run, that long after the last of
// them. Ending the watch ends both the notices and a wait under way. Main
// thread only.

#include <functional>

#include "Platform/Dispatch/DispatchTimer.h"
#include "Platform/Observation/Signal.h"
#include "Platform/Observation/Subscription.h"

namespace fenwarden {

class QuietWatch {
public:
    QuietWatch(double quietSeconds, std::function<void()> action);
    QuietWatch(const QuietWatch&) = delete;
    QuietWatch& operator=(const QuietWatch&) = delete;

    // Each notice of the signal starts the wait again.
    void watch(platform::Signal<>& notices);

private:
    double quiet;
    platform::DispatchTimer timer;
    // Ended before the timer goes.
    platform::SubscriptionBag subscriptions;
};

}  // namespace fenwarden
