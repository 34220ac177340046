/*
 * Implements a one-way cancel flag with callbacks, held in one locked state that copies of a token
 * share. Registering and cancelling take the same lock, so a callback is either stored before the
 * flag is set, for cancel() to run unless removed, or run at once by onCancel().
 */
#include "Platform/Dispatch/CancelToken.h"

#include <map>
#include <mutex>
#include <utility>

namespace platform {

struct CancelToken::State {
    std::mutex lock;
    bool cancelled = false;
    // Starts at 1 so that 0 can mean nothing was stored.
    uint64_t nextId = 1;
    std::map<uint64_t, std::function<void()>> callbacks;
};

CancelToken::CancelToken() : state(std::make_shared<State>()) {}

void CancelToken::cancel() const {
    std::map<uint64_t, std::function<void()>> callbacks;
    {
        std::lock_guard guard(state->lock);
        if (state->cancelled) return;
        state->cancelled = true;
        // Once taken out, the callbacks run in registration order; removeOnCancel() no longer
        // finds them and does not wait for one still running.
        callbacks.swap(state->callbacks);
    }
    for (auto& [id, callback] : callbacks) callback();
}

bool CancelToken::isCancelled() const {
    std::lock_guard guard(state->lock);
    return state->cancelled;
}

uint64_t CancelToken::onCancel(std::function<void()> callback) const {
    {
        std::lock_guard guard(state->lock);
        if (!state->cancelled) {
            auto id = state->nextId++;
            state->callbacks.emplace(id, std::move(callback));
            return id;
        }
    }
    callback();
    return 0;
}

void CancelToken::removeOnCancel(uint64_t id) const {
    std::function<void()> removed;
    {
        std::lock_guard guard(state->lock);
        auto found = state->callbacks.find(id);
        if (found == state->callbacks.end()) return;
        removed = std::move(found->second);
        state->callbacks.erase(found);
    }
    // `removed` dies here, outside the lock: its captures may do anything.
}

}  // namespace platform
