#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "Platform/Dispatch/Scheduler.h"
#include "Platform/Time/Clock.h"

namespace platform {

// Time that moves only when a test moves it. It is also the scheduler of
// delayed work while installed (see `ManualTimeScope`): `advance` runs the work
// that falls due, in deadline order, with the clock showing each deadline.
// Leeway is kept for `pending` and otherwise ignored: under a manual clock
// everything fires exactly on time.
//
// Without a scope it is just a clock, for services that take a `Clock&`.
//
// Uptime and continuous time start at 1000 s; wall time at the given date.
class ManualClock final : public Clock, public Scheduler {
public:
    explicit ManualClock(Date start = Date{725846400});  // 2024-01-01 00:00:00 UTC

    Date now() const override;
    int64_t uptimeNanoseconds() const override;
    int64_t continuousNanoseconds() const override;

    // Moves all three clocks forward by `seconds`. Before each due item fires,
    // and at the end, it waits until all dispatch work queued so far (and the
    // work that work queues) has finished, so work scheduled by due work runs
    // within the same advance when it falls due. Call it from the test's thread,
    // never from dispatch work.
    void advance(double seconds);
    // Runs the work that is due now and waits until all dispatch work has
    // finished, without moving time.
    void settle();
    // Sets the wall time alone, as when the user changes the date.
    void setNow(Date date);

    void schedule(int64_t deadline, int64_t leeway, std::function<void()> fire) override;

    // Delayed work that has not fallen due: seconds from now to its deadline
    // and the leeway it was given, in deadline order. Work of a timer that was
    // cancelled or armed anew since stays listed until its deadline passes.
    struct Pending {
        double after = 0;
        double leeway = 0;
        bool operator==(const Pending&) const = default;
    };
    std::vector<Pending> pending() const;

private:
    struct Due {
        std::function<void()> fire;
        int64_t leeway = 0;
    };

    std::function<void()> takeDueUntil(int64_t target);
    void moveUptimeToLocked(int64_t uptime);

    mutable std::mutex lock;
    Date wall;
    int64_t uptimeNs;
    int64_t continuousNs;
    uint64_t nextSequence = 0;
    // Keyed by deadline, then by order of scheduling.
    std::map<std::pair<int64_t, uint64_t>, Due> due;
};

}  // namespace platform
