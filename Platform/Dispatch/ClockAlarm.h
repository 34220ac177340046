#pragma once

#include <memory>

#include "Platform/Dispatch/CancelToken.h"

namespace platform {

// A pause on the current clock's uptime for threads of their own, so a test's
// manual clock decides when it ends. It counts from construction; `wait`
// blocks until then. Never wait from dispatch work, which a manual clock
// waits for.
//
//     ClockAlarm alarm(1);
//     tellListeners();                 // time spent here counts
//     if (!alarm.wait(stopping)) return;
class ClockAlarm {
public:
    explicit ClockAlarm(double seconds);

    // True once the time has passed; false as soon as `cancel` is cancelled.
    bool wait(const CancelToken& cancel);

private:
    struct State;
    std::shared_ptr<State> state;
};

}  // namespace platform
