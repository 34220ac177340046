/*
 * Blocks a thread until a delayed task on the global queue or a cancelled token wakes it; both
 * callbacks share ownership of the state, so they may fire after the alarm is gone.
 */
#include "Platform/Dispatch/ClockAlarm.h"

#include <condition_variable>
#include <mutex>

#include "Platform/Dispatch/DispatchQueue.h"

namespace platform {

struct ClockAlarm::State {
    std::mutex lock;
    std::condition_variable changed;
    bool elapsed = false;
    bool cancelled = false;
};

ClockAlarm::ClockAlarm(double seconds) : state(std::make_shared<State>()) {
    DispatchQueue::global().asyncAfter(seconds, [state = state] {
        std::lock_guard hold(state->lock);
        state->elapsed = true;
        state->changed.notify_all();
    });
}

bool ClockAlarm::wait(const CancelToken& cancel) {
    // Registered before locking: an already cancelled token runs the callback right here, and it
    // takes the same lock.
    const auto id = cancel.onCancel([state = state] {
        std::lock_guard hold(state->lock);
        state->cancelled = true;
        state->changed.notify_all();
    });
    std::unique_lock hold(state->lock);
    state->changed.wait(hold, [&] { return state->elapsed || state->cancelled; });
    // Cancellation wins when both have happened.
    const bool elapsed = !state->cancelled;
    hold.unlock();
    if (id != 0) cancel.removeOnCancel(id);
    return elapsed;
}

}  // namespace platform
