#include "Platform/Dispatch/MainQueueCore.h"

#include "Platform/Dispatch/DispatchActivity.h"
#include "Platform/Dispatch/ExecutionFrame.h"
#include "Platform/Support/Fatal.h"

namespace platform::detail {

MainQueueCore& MainQueueCore::shared() {
    // Never freed; `DispatchQueue::main()` holds the only owning handle.
    static auto instance = new std::shared_ptr<MainQueueCore>(std::make_shared<MainQueueCore>());
    return **instance;
}

bool MainQueueCore::isMainThread() const {
    std::lock_guard guard(executorLock);
    return executor && mainThread == std::this_thread::get_id();
}

bool MainQueueCore::isCurrent() const {
    return SerialQueueCore::isCurrent() || isMainThread();
}

void MainQueueCore::setExecutor(DispatchQueue::MainExecutor* newExecutor) {
    std::lock_guard guard(executorLock);
    executor = newExecutor;
    mainThread = newExecutor ? std::this_thread::get_id() : std::thread::id();
    // Work may have waited for an executor; a drain with nothing to do is harmless.
    if (executor) executor->requestDrain();
}

void MainQueueCore::requestDrain() {
    {
        // Under the lock, so the executor cannot be detached and destroyed meanwhile.
        std::lock_guard guard(executorLock);
        if (executor) executor->requestDrain();
    }
    // The main thread may be waiting for dispatch work to settle and must run this itself.
    DispatchActivity::poke();
}

void MainQueueCore::drainOnMainThread() {
    // A replaced executor may still answer a request it got before: not its turn any more.
    if (!isMainThread()) return;
    drain();
}

bool MainQueueCore::drainIfMainThread() {
    if (!isMainThread() || ExecutionFrame::isInsideAnyWork()) return false;
    return drain();
}

void MainQueueCore::checkSyncAllowed() const {
    SerialQueueCore::checkSyncAllowed();
    std::lock_guard guard(executorLock);
    if (!executor) fatalError("sync onto the main queue while no loop runs it: this would deadlock");
    if (mainThread == std::this_thread::get_id()) {
        fatalError("sync onto the main queue from the main thread: this would deadlock");
    }
}

}  // namespace platform::detail
