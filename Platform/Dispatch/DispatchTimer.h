#pragma once

#include <functional>
#include <memory>

#include "Platform/Dispatch/DispatchQueue.h"

namespace platform {

// A one-shot or repeating timer whose handler runs on a given queue.
//
// Deadlines follow the current clock's uptime and do not drift: each one is the
// previous deadline plus the interval. A firing that comes while the handler of
// the previous one is still waiting on the queue is merged with it, so a busy
// queue sees one handler call, not a backlog. Leeway lets the system fire up to
// that many seconds late to save wake-ups; it never fires early.
//
// Once `cancel()` has returned (or the timer is destroyed), the handler never
// starts again. The handler should hold its owner weakly.
class DispatchTimer {
public:
    DispatchTimer(DispatchQueue queue, std::function<void()> handler);
    ~DispatchTimer();
    DispatchTimer(DispatchTimer&&) noexcept;
    DispatchTimer& operator=(DispatchTimer&&) noexcept;
    DispatchTimer(const DispatchTimer&) = delete;
    DispatchTimer& operator=(const DispatchTimer&) = delete;

    // Arms the timer: first fires `start` seconds from now, then every
    // `interval` seconds; an interval of zero fires once. Replaces any earlier
    // schedule. Does nothing once cancelled.
    void schedule(double start, double interval = 0, double leeway = 0);
    // Stops the timer for good.
    void cancel();
    bool isCancelled() const;

private:
    struct State;
    std::shared_ptr<State> state;
};

}  // namespace platform
