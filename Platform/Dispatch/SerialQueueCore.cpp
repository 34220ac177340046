/*
 * Runs work strictly one item at a time, either on a worker thread or on the thread of a sync
 * caller. Hand-overs go through `state` and `pending` under one lock: enqueue appends and, from
 * idle, requests a drain, which pops items until the queue is empty or it meets a sync waiter.
 * That waiter then holds the queue, and releaseAfterSync either goes idle or requests a fresh
 * drain for what piled up meanwhile.
 */
#include "Platform/Dispatch/SerialQueueCore.h"

#include "Platform/Dispatch/ExecutionFrame.h"
#include "Platform/Support/Fatal.h"
#include "Platform/Dispatch/WorkerThreads.h"

namespace platform::detail {

void SerialQueueCore::enqueue(std::function<void()> work) {
    bool start = false;
    {
        std::lock_guard guard(lock);
        pending.push_back(Item{std::move(work)});
        if (state == State::idle) {
            state = State::draining;
            start = true;
        }
    }
    if (start) requestDrain();
}

void SerialQueueCore::requestDrain() {
    WorkerThreads::shared().submit(
        [self = std::static_pointer_cast<SerialQueueCore>(shared_from_this())] { self->drain(); });
}

bool SerialQueueCore::drain() {
    for (bool ranAny = false;; ranAny = true) {
        Item item;
        {
            std::lock_guard guard(lock);
            if (state != State::draining) return ranAny;
            if (pending.empty()) {
                state = State::idle;
                return ranAny;
            }
            item = std::move(pending.front());
            pending.pop_front();
            if (item.waiter) {
                state = State::heldBySync;
                // The state changes before the waiter wakes, so the queue passes straight to it
                // and no other caller sees it idle in between. The waiter lives on the sync
                // caller's stack, so nothing here touches it afterwards.
                item.waiter->granted.release();
                return ranAny;
            }
        }
        runQueued(std::move(item.work));
    }
}

void SerialQueueCore::checkSyncAllowed() const {
    if (ExecutionFrame::isInside(this)) {
        fatalError("sync onto dispatch queue \"" + label() +
                   "\" from work already running on it: this would deadlock");
    }
}

void SerialQueueCore::runSync(const std::function<void()>& work) {
    checkSyncAllowed();
    SyncWaiter waiter;
    bool mustWait = false;
    {
        std::lock_guard guard(lock);
        if (state == State::idle && pending.empty()) {
            state = State::heldBySync;
        } else {
            pending.push_back(Item{nullptr, &waiter});
            mustWait = true;
        }
    }
    if (mustWait) waiter.granted.acquire();

    struct Release {
        SerialQueueCore* queue;
        ~Release() { queue->releaseAfterSync(); }
    } release{this};
    // Declared after `release`, so it is destroyed first: the frame ends before the queue is
    // handed on, also when the work throws.
    ExecutionFrame frame(this);
    work();
}

void SerialQueueCore::releaseAfterSync() {
    bool start = false;
    {
        std::lock_guard guard(lock);
        if (pending.empty()) {
            state = State::idle;
        } else {
            state = State::draining;
            start = true;
        }
    }
    if (start) requestDrain();
}

}  // namespace platform::detail
