#pragma once

#include <functional>
#include <memory>

#include "Platform/Dispatch/DispatchQueue.h"

namespace platform {

// Tracks a group of concurrent work: `enter()` before each piece starts,
// `leave()` when it ends. When the count comes back to zero, every waiting
// `notify` work is queued once and forgotten. A handle: copies share one count,
// so each piece of work can carry one.
class JoinCounter {
public:
    JoinCounter();

    void enter() const;
    // Leaving more often than entering is a programming error and stops the process.
    void leave() const;

    // Queues `work` on `queue` once the count is zero: at once when it already is.
    void notify(DispatchQueue queue, std::function<void()> work) const;
    // Blocks the calling thread until the count is zero. For production code
    // that must not return before the group ends; tests use `notify`.
    void wait() const;

private:
    struct State;
    std::shared_ptr<State> state;
};

}  // namespace platform
