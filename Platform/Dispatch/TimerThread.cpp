/*
 * Keeps scheduled callbacks in deadline order and fires them on one detached thread, started by
 * the first schedule call. The thread and its callers share `entries` and `plannedWake` under one
 * lock; the latter tells schedule whether the sleeper must be woken early. Callbacks run one after
 * another without the lock, so they may schedule again, but a slow one delays the rest.
 */
#include "Platform/Dispatch/TimerThread.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "Platform/Time/Clock.h"
#include "Platform/Support/Fatal.h"

namespace platform::detail {

TimerThread& TimerThread::shared() {
    // Never freed: its detached thread runs until the process exits.
    static auto instance = new TimerThread;
    return *instance;
}

void TimerThread::schedule(int64_t deadline, int64_t leeway, std::function<void()> fire) {
    std::lock_guard guard(lock);
    entries.emplace(std::pair(deadline, nextSequence++), Entry{std::max<int64_t>(leeway, 0), std::move(fire)});
    if (!started) {
        try {
            std::thread([this] { run(); }).detach();
        } catch (const std::system_error& error) {
            fatalError(std::string("cannot start the dispatch timer thread: ") + error.what());
        }
        started = true;
    }
    // Asleep until 150, the thread is woken for deadline 120 with leeway 10, as 130 is earlier,
    // but not with leeway 50, as 170 can wait. While it is awake, the lowest value makes this
    // false.
    if (deadline + std::max<int64_t>(leeway, 0) < plannedWake) changed.notify_one();
}

// Entries (100, leeway 50), (120, leeway 10) and (160, leeway 0) give 150, then 130, and the loop
// ends at 160.
int64_t TimerThread::nextWakeLocked() const {
    // Leeways only delay, so no entry past the best wake time so far can beat it.
    auto wake = std::numeric_limits<int64_t>::max();
    for (const auto& [key, entry] : entries) {
        if (key.first >= wake) break;
        wake = std::min(wake, key.first + entry.leeway);
    }
    return wake;
}

void TimerThread::run() {
    pthread_setname_np(pthread_self(), "dispatch timer");
    // Real deadlines only make sense on the real clock, whatever tests install.
    auto& clock = Clock::system();
    std::unique_lock guard(lock);
    for (;;) {
        if (entries.empty()) {
            plannedWake = std::numeric_limits<int64_t>::max();
            changed.wait(guard);
            plannedWake = std::numeric_limits<int64_t>::min();
            continue;
        }
        auto now = clock.uptimeNanoseconds();
        std::vector<std::function<void()>> due;
        while (!entries.empty() && entries.begin()->first.first <= now) {
            due.push_back(std::move(entries.begin()->second.fire));
            entries.erase(entries.begin());
        }
        if (!due.empty()) {
            guard.unlock();
            for (auto& fire : due) fire();
            due.clear();
            guard.lock();
            continue;
        }
        plannedWake = nextWakeLocked();
        changed.wait_for(guard, std::chrono::nanoseconds(plannedWake - now));
        plannedWake = std::numeric_limits<int64_t>::min();
    }
}

}  // namespace platform::detail
