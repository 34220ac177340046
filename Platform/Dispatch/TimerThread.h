#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "Platform/Dispatch/Scheduler.h"

namespace platform::detail {

// The production scheduler: one thread that sleeps until the next deadline on
// the system's uptime clock and fires what is due. It wakes at the earliest
// moment that some entry's leeway allows, then fires every entry whose deadline
// has passed, so nearby deadlines share a wake-up.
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
    uint64_t nextSequence = 0;
    // Keyed by deadline, then by order of scheduling.
    std::map<std::pair<int64_t, uint64_t>, Entry> entries;
};

}  // namespace platform::detail
