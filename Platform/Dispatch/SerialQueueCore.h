#pragma once

#include <deque>
#include <mutex>
#include <semaphore>

#include "Platform/Dispatch/QueueCore.h"

namespace platform::detail {

// One item at a time, in queue order. The queue is in one of three states:
// idle; draining (one drain has been requested and runs items until the queue
// is empty); or held by a `sync` caller, which runs its work on its own thread
// and then hands the queue back.
class SerialQueueCore : public QueueCore {
public:
    using QueueCore::QueueCore;

    void runSync(const std::function<void()>& work) override;

protected:
    void enqueue(std::function<void()> work) override;
    // Runs items until the queue is empty or handed to a `sync` caller. Does
    // nothing unless a drain was requested, so extra calls are harmless.
    // Returns whether it ran any item.
    bool drain();
    // Arranges for `drain()` to be called once. Called without the queue's lock.
    virtual void requestDrain();
    // Stops the process when a `sync` from this thread could never finish.
    virtual void checkSyncAllowed() const;

private:
    enum class State { idle, draining, heldBySync };
    struct SyncWaiter {
        std::binary_semaphore granted{0};
    };
    struct Item {
        std::function<void()> work;
        SyncWaiter* waiter = nullptr;
    };

    void releaseAfterSync();

    std::mutex lock;
    State state = State::idle;
    std::deque<Item> pending;
};

}  // namespace platform::detail
