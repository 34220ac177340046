/*
 * Sleeps on a condition variable until a flag asks for a drain or a stop; requests made before a
 * drain merge into one.
 */
#include "Platform/Dispatch/MainLoop.h"

namespace platform::detail {

void MainLoop::requestDrain() {
    std::lock_guard guard(lock);
    drainRequested = true;
    wake.notify_one();
}

void MainLoop::run(const std::function<void()>& started) {
    DispatchQueue::setMainExecutor(this);
    if (started) started();
    std::unique_lock guard(lock);
    for (;;) {
        wake.wait(guard, [this] { return drainRequested || stopping; });
        if (stopping) break;
        // Cleared before draining, so a request made during the drain causes another pass.
        drainRequested = false;
        guard.unlock();
        DispatchQueue::drainMain();
        guard.lock();
    }
    guard.unlock();
    DispatchQueue::setMainExecutor(nullptr);
}

void MainLoop::stop() {
    std::lock_guard guard(lock);
    stopping = true;
    wake.notify_one();
}

}  // namespace platform::detail
