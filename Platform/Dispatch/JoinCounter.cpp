/*
 * Counts entered work under one lock and parks notifications until the count returns to zero. The
 * last leave takes the parked list, wakes blocked waiters and then queues the notifications.
 */
#include "Platform/Dispatch/JoinCounter.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "Platform/Support/Fatal.h"

namespace platform {

struct JoinCounter::State {
    struct Notification {
        DispatchQueue queue;
        std::function<void()> work;
    };

    std::mutex lock;
    std::condition_variable reachedZero;
    int64_t count = 0;
    std::vector<Notification> notifications;
};

JoinCounter::JoinCounter() : state(std::make_shared<State>()) {}

void JoinCounter::enter() const {
    std::lock_guard guard(state->lock);
    ++state->count;
}

void JoinCounter::leave() const {
    std::vector<State::Notification> due;
    {
        std::lock_guard guard(state->lock);
        if (state->count == 0) detail::fatalError("JoinCounter::leave without a matching enter");
        // After two enters, the first leave goes from 2 to 1 and returns; the second reaches 0 and
        // continues.
        if (--state->count > 0) return;
        due.swap(state->notifications);
        state->reachedZero.notify_all();
    }
    // Queued after unlocking, so no queue call runs under the lock.
    for (auto& notification : due) notification.queue.async(std::move(notification.work));
}

void JoinCounter::notify(DispatchQueue queue, std::function<void()> work) const {
    {
        std::lock_guard guard(state->lock);
        if (state->count > 0) {
            state->notifications.push_back({std::move(queue), std::move(work)});
            return;
        }
    }
    queue.async(std::move(work));
}

void JoinCounter::wait() const {
    std::unique_lock guard(state->lock);
    // Rechecks the count on waking: if a new enter raised it meanwhile, the wait continues until
    // the next zero.
    state->reachedZero.wait(guard, [this] { return state->count == 0; });
}

}  // namespace platform
