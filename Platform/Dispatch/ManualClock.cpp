/*
 * Keeps due work in an ordered map and runs it on the thread that advances time. Each step settles
 * dispatch, takes the earliest item up to the target, moves the clocks to its deadline and fires
 * it. The lock is released while work fires or settles, since that work may read the clock or
 * schedule more.
 */
#include "Platform/Dispatch/ManualClock.h"

#include "Platform/Dispatch/DispatchSettle.h"
#include "Platform/Dispatch/ExecutionFrame.h"
#include "Platform/Support/Fatal.h"

namespace platform {

namespace {
constexpr int64_t startUptime = 1000'000'000'000;
}

ManualClock::ManualClock(Date start) : wall(start), uptimeNs(startUptime), continuousNs(startUptime) {}

Date ManualClock::now() const {
    std::lock_guard guard(lock);
    return wall;
}

int64_t ManualClock::uptimeNanoseconds() const {
    std::lock_guard guard(lock);
    return uptimeNs;
}

int64_t ManualClock::continuousNanoseconds() const {
    std::lock_guard guard(lock);
    return continuousNs;
}

void ManualClock::setNow(Date date) {
    std::lock_guard guard(lock);
    wall = date;
}

void ManualClock::schedule(int64_t deadline, int64_t leeway, std::function<void()> fire) {
    if (!fire) return;
    std::lock_guard guard(lock);
    // The sequence number keeps items with equal deadlines apart and in scheduling order.
    due.emplace(std::pair(deadline, nextSequence++), Due{std::move(fire), leeway});
}

std::vector<ManualClock::Pending> ManualClock::pending() const {
    std::lock_guard guard(lock);
    std::vector<Pending> waiting;
    for (const auto& [key, entry] : due)
        waiting.push_back({toSeconds(key.first - uptimeNs), toSeconds(entry.leeway)});
    return waiting;
}

void ManualClock::advance(double seconds) {
    if (detail::ExecutionFrame::isInsideAnyWork()) {
        detail::fatalError("ManualClock::advance from dispatch work: advance from the test's own thread");
    }
    int64_t target;
    {
        std::lock_guard guard(lock);
        target = uptimeNs + toNanoseconds(seconds);
    }
    // Work already queued may still schedule items that fall due within this advance.
    detail::settleDispatch();
    while (auto fire = takeDueUntil(target)) {
        fire();
        detail::settleDispatch();
    }
    std::lock_guard guard(lock);
    // Covers the time left after the last item: advancing 5 s past one due at 2 s moves 2, then 3.
    moveUptimeToLocked(target);
}

void ManualClock::settle() {
    advance(0);
}

std::function<void()> ManualClock::takeDueUntil(int64_t target) {
    std::lock_guard guard(lock);
    if (due.empty() || due.begin()->first.first > target) return nullptr;
    auto fire = std::move(due.begin()->second.fire);
    moveUptimeToLocked(due.begin()->first.first);
    due.erase(due.begin());
    return fire;
}

void ManualClock::moveUptimeToLocked(int64_t uptime) {
    // An overdue deadline fires without turning the clocks back.
    if (uptime <= uptimeNs) return;
    auto step = uptime - uptimeNs;
    uptimeNs = uptime;
    continuousNs += step;
    wall = wall.adding(toSeconds(step));
}

}  // namespace platform
