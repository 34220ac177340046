#include "Platform/Dispatch/QueueCore.h"

#include "Platform/Dispatch/DispatchActivity.h"
#include "Platform/Dispatch/ExecutionFrame.h"

namespace platform::detail {

void QueueCore::async(std::function<void()> work) {
    DispatchActivity::began();
    enqueue(std::move(work));
}

bool QueueCore::isCurrent() const {
    return ExecutionFrame::isInside(this);
}

void QueueCore::runQueued(std::function<void()> work) const {
    {
        ExecutionFrame frame(this);
        work();
        // Captures die before the item counts as finished: their destructors may queue more work.
        work = nullptr;
    }
    DispatchActivity::ended();
}

}  // namespace platform::detail
