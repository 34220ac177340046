#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace platform {

// A one-time right: of all callers of `claim()`, on any threads, exactly one
// gets true. Use it where several paths (a reply, a time-out, a cancellation)
// race to finish one operation and only the first may act.
class OnceFlag {
public:
    bool claim() { return !claimed.exchange(true, std::memory_order_acq_rel); }
    bool isClaimed() const { return claimed.load(std::memory_order_acquire); }

private:
    std::atomic<bool> claimed{false};
};

// A completion handler that runs at most once: the first call runs it, later
// calls (from any thread) do nothing. A handle: copies share the handler, so
// each racing path can hold one. The handler runs on the first caller's thread,
// outside any lock, and is released after it ran.
template <typename... Args>
class OnceCompletion {
public:
    explicit OnceCompletion(std::function<void(Args...)> handler)
        : state(std::make_shared<State>(std::move(handler))) {}

    // Returns true for the call that ran the handler.
    bool operator()(Args... args) const {
        if (!state->flag.claim()) return false;
        auto handler = std::move(state->handler);
        state->handler = nullptr;
        if (handler) handler(std::forward<Args>(args)...);
        return true;
    }

    bool hasRun() const { return state->flag.isClaimed(); }

private:
    struct State {
        explicit State(std::function<void(Args...)> handler) : handler(std::move(handler)) {}
        OnceFlag flag;
        std::function<void(Args...)> handler;
    };
    std::shared_ptr<State> state;
};

}  // namespace platform
