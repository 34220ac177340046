#pragma once

#include <mutex>
#include <thread>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Dispatch/SerialQueueCore.h"

namespace platform::detail {

// The main queue: serial, drained by whichever executor owns the main thread.
// The whole main thread counts as being on the main queue, so a `sync` onto it
// from there is caught like any other self-deadlock.
class MainQueueCore final : public SerialQueueCore {
public:
    MainQueueCore() : SerialQueueCore("main") {}

    static MainQueueCore& shared();

    bool isCurrent() const override;
    void setExecutor(DispatchQueue::MainExecutor* executor);
    // Called by the executor, on the main thread; does nothing on any other
    // thread, where a replaced executor may still answer an old request.
    void drainOnMainThread();
    // Lets the main thread run waiting main work while it waits for dispatch
    // work to settle; returns whether it ran any.
    bool drainIfMainThread();

protected:
    void requestDrain() override;
    void checkSyncAllowed() const override;

private:
    bool isMainThread() const;

    mutable std::mutex executorLock;
    DispatchQueue::MainExecutor* executor = nullptr;
    std::thread::id mainThread;
};

}  // namespace platform::detail
