#include "Platform/Dispatch/DispatchWorkItem.h"

#include <mutex>

namespace platform {

struct DispatchWorkItem::State {
    std::mutex lock;
    bool cancelled = false;
    // Shared so a run in progress keeps the work alive while `cancel` drops it.
    std::shared_ptr<const std::function<void()>> work;
};

DispatchWorkItem::DispatchWorkItem(std::function<void()> work) : state(std::make_shared<State>()) {
    state->work = std::make_shared<const std::function<void()>>(std::move(work));
}

void DispatchWorkItem::perform() const {
    std::shared_ptr<const std::function<void()>> work;
    {
        std::lock_guard guard(state->lock);
        if (state->cancelled) return;
        work = state->work;
    }
    if (*work) (*work)();
}

void DispatchWorkItem::cancel() const {
    std::shared_ptr<const std::function<void()>> released;
    {
        std::lock_guard guard(state->lock);
        state->cancelled = true;
        released = std::move(state->work);
    }
    // `released` dies here, outside the lock: the work's captures may do anything.
}

bool DispatchWorkItem::isCancelled() const {
    std::lock_guard guard(state->lock);
    return state->cancelled;
}

}  // namespace platform
