/*
 * Runs queued work on a bounded set of pool workers that are started on demand and leave when the
 * queue is empty.
 */
#include "Platform/Dispatch/ConcurrentQueueCore.h"

#include "Platform/Dispatch/ExecutionFrame.h"
#include "Platform/Dispatch/WorkerThreads.h"

namespace platform::detail {

void ConcurrentQueueCore::enqueue(std::function<void()> work) {
    bool startWorker = false;
    {
        std::lock_guard guard(lock);
        pending.push_back(std::move(work));
        // With a width of 4, a fifth item queued while four workers are busy only waits in
        // pending.
        if (workers < width) {
            ++workers;
            startWorker = true;
        }
    }
    if (startWorker) {
        WorkerThreads::shared().submit(
            [self = std::static_pointer_cast<ConcurrentQueueCore>(shared_from_this())] { self->runWorker(); });
    }
}

void ConcurrentQueueCore::runWorker() {
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard guard(lock);
            if (pending.empty()) {
                // Giving up the place under the lock that saw the queue empty strands no item: a
                // later enqueue() sees the lower count and starts a worker.
                --workers;
                return;
            }
            work = std::move(pending.front());
            pending.pop_front();
        }
        runQueued(std::move(work));
    }
}

void ConcurrentQueueCore::runSync(const std::function<void()>& work) {
    ExecutionFrame frame(this);
    work();
}

}  // namespace platform::detail
