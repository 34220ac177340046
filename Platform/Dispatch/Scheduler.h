#pragma once

#include <cstdint>
#include <functional>

namespace platform {

// Runs callbacks at deadlines on the current clock's uptime. The dispatch layer
// is its only client: `DispatchQueue::asyncAfter` and `DispatchTimer` hand it a
// `fire` callback that puts the real work on its queue.
//
// Production uses one timer thread; tests install a `ManualClock`, which fires
// due callbacks while the test advances it.
class Scheduler {
public:
    virtual ~Scheduler() = default;

    // Calls `fire` once the uptime reaches `deadline` (nanoseconds), at the
    // latest about `leeway` later, which lets the timer thread serve close
    // deadlines with one wake-up. `fire` runs on the scheduler's own thread,
    // never under the caller's locks, and must only hand work to a queue.
    virtual void schedule(int64_t deadline, int64_t leeway, std::function<void()> fire) = 0;

    static Scheduler& current();

private:
    friend class ManualTimeScope;
    // nullptr restores the timer thread.
    static void setCurrent(Scheduler* scheduler);
};

}  // namespace platform
