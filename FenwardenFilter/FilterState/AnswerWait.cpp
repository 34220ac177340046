/*
 * Keeps paused flows in a list until one of two routes settles them: a recheck that asks their
 * tests, or a timed check of their age. Both routes hand their choice to the same removal step,
 * which takes the entries out under the lock. The settle steps are called only after that, on the
 * entries this caller itself removed.
 */
#include "FenwardenFilter/FilterState/AnswerWait.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <iterator>
#include <set>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {

AnswerWait& AnswerWait::shared() {
    // Never freed: flows are held until the process ends.
    static auto* const wait = new std::shared_ptr<AnswerWait>(std::make_shared<AnswerWait>());
    return **wait;
}

bool AnswerWait::hold(const std::string& program, double since, std::function<bool()> waiting,
                      std::function<void()> settle) {
    {
        // Both limits are tested under the same lock as the insertion, so two callers cannot both
        // take the last place.
        std::lock_guard guard(lock);
        if (held.size() >= mostHeld) return false;
        const auto sameProgram =
            std::count_if(held.begin(), held.end(), [&](const Held& entry) { return entry.program == program; });
        if (static_cast<size_t>(sameProgram) >= mostPerProgram) return false;
        if (lastID == std::numeric_limits<int64_t>::max()) {
            std::fputs("AnswerWait: entry identifiers ran out\n", stderr);
            std::abort();
        }
        held.push_back(Held{++lastID, program, since, std::move(waiting), std::move(settle)});
    }
    scheduleExpiry();
    return true;
}

void AnswerWait::scheduleExpiry() {
    platform::DispatchQueue::global().asyncAfter(expiryDelay, [weak = weak_from_this()] {
        if (auto wait = weak.lock()) wait->expire(platform::Clock::current().uptime());
    });
}

void AnswerWait::recheck() {
    // Entries registered after this copy are not tested here; they wait for a later recheck or
    // their expiry.
    std::vector<Held> copy;
    {
        std::lock_guard guard(lock);
        copy = held;
    }
    std::set<int64_t> done;
    for (const auto& entry : copy) {
        if (!entry.waiting()) done.insert(entry.id);
    }
    if (done.empty()) return;
    // An entry an expiry took meanwhile is no longer in the list, and stays settled once.
    settleAll(takeOut([&](const Held& entry) { return done.contains(entry.id); }));
}

void AnswerWait::expire(double now) {
    // An entry with `since` 1000 is 120.1 s old when its check runs at 1120.1, and leaves; one
    // with `since` 1050 is then 70.1 s old and stays.
    settleAll(takeOut([&](const Held& entry) { return now - entry.since >= longestWait; }));
}

std::vector<AnswerWait::Held> AnswerWait::takeOut(const std::function<bool(const Held&)>& leaves) {
    std::vector<Held> taken;
    std::lock_guard guard(lock);
    // Stable, so both the entries that stay and those taken keep their order by identifier.
    auto kept = std::stable_partition(held.begin(), held.end(), [&](const Held& entry) { return !leaves(entry); });
    std::move(kept, held.end(), std::back_inserter(taken));
    held.erase(kept, held.end());
    return taken;
}

void AnswerWait::settleAll(const std::vector<Held>& taken) {
    for (const auto& entry : taken) entry.settle();
}

std::vector<int64_t> AnswerWait::heldIDs() const {
    std::lock_guard guard(lock);
    std::vector<int64_t> ids;
    for (const auto& entry : held) ids.push_back(entry.id);
    return ids;
}

}  // namespace fenwarden
