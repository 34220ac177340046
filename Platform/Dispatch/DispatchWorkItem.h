#pragma once

#include <functional>
#include <memory>

namespace platform {

// Work that can be cancelled before it starts. A handle: copies share one item,
// so a service can keep one copy to cancel while another sits on a queue.
//
// Once `cancel()` has returned, the work never starts; a run already in progress
// is not interrupted. The work is released when the item is cancelled.
class DispatchWorkItem {
public:
    explicit DispatchWorkItem(std::function<void()> work);

    // Runs the work on the calling thread unless the item is cancelled.
    void perform() const;
    void cancel() const;
    bool isCancelled() const;

    bool operator==(const DispatchWorkItem& other) const { return state == other.state; }

private:
    struct State;
    std::shared_ptr<State> state;
};

}  // namespace platform
