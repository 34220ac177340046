#pragma once

#include <memory>

#include "Platform/Dispatch/ManualClock.h"

namespace platform {

// For tests: while it lives, `Clock::current()` and the scheduler of delayed
// work are a `ManualClock`, and the main queue runs on a thread of its own.
// Immediate work still runs on the queues' real threads; `settle()` (or
// `queue.sync([] {})` for one queue) waits for it without sleeping.
//
// On destruction it waits for all dispatch work to finish, then restores the
// real clock and scheduler; delayed work that never fell due is dropped.
// Create it on the test's thread before any code under test runs; one scope at
// a time. Settling waits for every queued item, so work that blocks on
// something outside dispatch (a socket read, another thread) belongs on a
// thread of its own, not on a queue.
//
//     platform::ManualTimeScope time;
//     queue.asyncAfter(120, [&] { fired = true; });
//     time.advance(119.9);   // not yet
//     time.advance(0.1);     // runs now, on `queue`'s thread; advance waits for it
class ManualTimeScope {
public:
    explicit ManualTimeScope(Date start = Date{725846400});
    ~ManualTimeScope();
    ManualTimeScope(const ManualTimeScope&) = delete;
    ManualTimeScope& operator=(const ManualTimeScope&) = delete;

    ManualClock& clock() { return manualClock; }
    void advance(double seconds) { manualClock.advance(seconds); }
    void settle() { manualClock.settle(); }

private:
    class MainThread;

    ManualClock manualClock;
    std::unique_ptr<MainThread> mainThread;
};

}  // namespace platform
