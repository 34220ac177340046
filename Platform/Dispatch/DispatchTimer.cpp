#include "Platform/Dispatch/DispatchTimer.h"

#include <cmath>
#include <cstdint>
#include <mutex>

#include "Platform/Time/Clock.h"
#include "Platform/Dispatch/Scheduler.h"

namespace platform {

// Scheduled callbacks hold the state weakly: a destroyed timer leaves nothing
// behind that can fire.
struct DispatchTimer::State {
    State(DispatchQueue queue, std::function<void()> handler)
        : queue(std::move(queue)), handler(std::move(handler)) {}

    static void arm(const std::weak_ptr<State>& weak, uint64_t generation, int64_t deadline, int64_t leeway) {
        Scheduler::current().schedule(deadline, leeway,
                                      [weak, generation, deadline] { fire(weak, generation, deadline); });
    }

    static void fire(const std::weak_ptr<State>& weak, uint64_t generation, int64_t deadline) {
        auto state = weak.lock();
        if (!state) return;
        bool queueHandler;
        int64_t next = 0;
        int64_t leeway;
        {
            std::lock_guard guard(state->lock);
            if (state->cancelled || state->generation != generation) return;
            queueHandler = !state->handlerQueued;
            state->handlerQueued = true;
            leeway = state->leeway;
            if (state->interval > 0) next = nextDeadline(deadline, state->interval);
        }
        if (queueHandler) state->queue.async([weak, generation] { runHandler(weak, generation); });
        if (next > 0) arm(weak, generation, next, leeway);
    }

    // The first deadline after `deadline` that lies in the future: firings
    // missed while the machine was busy are skipped, not replayed.
    static int64_t nextDeadline(int64_t deadline, int64_t interval) {
        auto now = Clock::current().uptimeNanoseconds();
        auto next = deadline + interval;
        if (next <= now) next += ((now - next) / interval + 1) * interval;
        return next;
    }

    static void runHandler(const std::weak_ptr<State>& weak, uint64_t generation) {
        auto state = weak.lock();
        if (!state) return;
        {
            std::lock_guard guard(state->lock);
            state->handlerQueued = false;
            if (state->cancelled || state->generation != generation) return;
        }
        if (state->handler) state->handler();
    }

    const DispatchQueue queue;
    const std::function<void()> handler;

    std::mutex lock;
    bool cancelled = false;
    // Bumped by every `schedule`, so firings of an earlier schedule do nothing.
    uint64_t generation = 0;
    int64_t interval = 0;
    int64_t leeway = 0;
    // A handler call waits on the queue; further firings merge into it.
    bool handlerQueued = false;
};

DispatchTimer::DispatchTimer(DispatchQueue queue, std::function<void()> handler)
    : state(std::make_shared<State>(std::move(queue), std::move(handler))) {}

DispatchTimer::~DispatchTimer() {
    cancel();
}

DispatchTimer::DispatchTimer(DispatchTimer&&) noexcept = default;

DispatchTimer& DispatchTimer::operator=(DispatchTimer&& other) noexcept {
    if (this != &other) {
        cancel();
        state = std::move(other.state);
    }
    return *this;
}

void DispatchTimer::schedule(double start, double interval, double leeway) {
    if (!state) return;
    uint64_t generation;
    int64_t leewayNs = Clock::toNanoseconds(leeway);
    {
        std::lock_guard guard(state->lock);
        if (state->cancelled) return;
        generation = ++state->generation;
        state->interval = std::isinf(interval) ? 0 : Clock::toNanoseconds(interval);
        state->leeway = leewayNs;
    }
    if (std::isinf(start) && start > 0) return;
    auto now = Clock::current().uptimeNanoseconds();
    auto delay = Clock::toNanoseconds(start);
    // Like `asyncAfter`, no delay means now, not the next turn of a manual clock.
    if (delay == 0) {
        State::fire(state, generation, now);
    } else {
        State::arm(state, generation, now + delay, leewayNs);
    }
}

void DispatchTimer::cancel() {
    if (!state) return;
    std::lock_guard guard(state->lock);
    state->cancelled = true;
}

bool DispatchTimer::isCancelled() const {
    if (!state) return true;
    std::lock_guard guard(state->lock);
    return state->cancelled;
}

}  // namespace platform
