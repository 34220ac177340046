#pragma once

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "Platform/Dispatch/Scheduler.h"

namespace platform::detail {

// The production scheduler: one thread that sleeps until the next deadline on
// the system's uptime clock and fires what is due. It wakes at the earliest
// moment that some entry's leeway allows, then fires every entry whose deadline
// has passed, so nearby deadlines share a wake-up. A deadline after the one
// the thread sleeps until costs no wake-up: on a virtual machine one costs
// the scheduling thread tens of microseconds.
class TimerThread final : public Scheduler {
public:
    static TimerThread& shared();

    void schedule(int64_t deadline, int64_t leeway, std::function<void()> fire) override;

private:
    struct Entry {
        int64_t leeway;
        std::function<void()> fire;
    };

    void run();
    int64_t nextWakeLocked() const;

    std::mutex lock;
    std::condition_variable changed;
    bool started = false;
    // When the sleeping thread wakes next; the lowest value while it is awake,
    // as it looks at every entry before it sleeps again.
    int64_t plannedWake = std::numeric_limits<int64_t>::min();
    uint64_t nextSequence = 0;
    // Keyed by deadline, then by order of scheduling.
    std::map<std::pair<int64_t, uint64_t>, Entry> entries;
};

}  // namespace platform::detail
