/*
 * Schedules at most one refresh at a time, using a shared flag that the queued block reaches
 * weakly.
 */
#include "Fenwarden/PlatformUI/ViewRefresh.h"

#include <utility>

#include "Platform/Dispatch/DispatchQueue.h"

namespace fenwarden {

ViewRefresh::ViewRefresh(platform::ObservableObject& model, std::function<void()> refresh)
    : state(std::make_shared<State>(State{std::move(refresh)})),
      subscription(model.objectWillChange().observe([this] { announced(); })) {}

void ViewRefresh::announced() {
    if (state->due) return;
    state->due = true;
    platform::DispatchQueue::main().async([weakState = std::weak_ptr<State>(state)] {
        auto current = weakState.lock();
        if (!current) return;
        // Cleared before the refresh, so a change announced during it schedules another. `current`
        // keeps the state alive throughout.
        current->due = false;
        current->refresh();
    });
}

}  // namespace fenwarden
