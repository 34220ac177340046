#include "Platform/Dispatch/DispatchActivity.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "Platform/Support/Fatal.h"

namespace platform::detail {

namespace {

// Only a hang detector: settling never depends on how fast the machine is.
constexpr auto stuckAfter = std::chrono::seconds(60);

struct Counters {
    std::atomic<int64_t> outstanding{0};
    std::atomic<uint64_t> finished{0};
    std::atomic<uint64_t> pokes{0};
    std::atomic<int> waiters{0};
    std::mutex lock;
    std::condition_variable changed;
};

Counters& counters() {
    static auto instance = new Counters;
    return *instance;
}

void wakeWaiters() {
    auto& c = counters();
    // Sequentially consistent with the waiter's own increment and check: either
    // it sees the new state or we see it waiting.
    if (c.waiters.load() == 0) return;
    std::lock_guard guard(c.lock);
    c.changed.notify_all();
}

}  // namespace

void DispatchActivity::began() {
    counters().outstanding.fetch_add(1);
}

void DispatchActivity::ended() {
    auto& c = counters();
    c.finished.fetch_add(1);
    if (c.outstanding.fetch_sub(1) == 1) wakeWaiters();
}

void DispatchActivity::poke() {
    counters().pokes.fetch_add(1);
    wakeWaiters();
}

void DispatchActivity::waitUntilIdle(const std::function<bool()>& help) {
    auto& c = counters();
    std::unique_lock guard(c.lock);
    c.waiters.fetch_add(1);
    for (;;) {
        if (c.outstanding.load() == 0) break;
        auto pokesBefore = c.pokes.load();
        guard.unlock();
        bool helped = help();
        guard.lock();
        // A poke while the lock was free would otherwise be lost.
        if (helped || c.pokes.load() != pokesBefore) continue;
        if (c.outstanding.load() == 0) break;
        auto finishedBefore = c.finished.load();
        if (c.changed.wait_for(guard, stuckAfter) == std::cv_status::timeout &&
            c.finished.load() == finishedBefore) {
            fatalError("dispatch work has not settled for " + std::to_string(stuckAfter.count()) + " s (" +
                       std::to_string(c.outstanding.load()) +
                       " items outstanding): is work blocked waiting for something outside dispatch?");
        }
    }
    c.waiters.fetch_sub(1);
}

}  // namespace platform::detail
