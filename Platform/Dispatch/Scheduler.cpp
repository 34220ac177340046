/*
 * Holds the installed scheduler in an unowned atomic pointer, falling back to the shared timer
 * thread when null; an installed scheduler must outlive its use.
 */
#include "Platform/Dispatch/Scheduler.h"

#include <atomic>

#include "Platform/Dispatch/TimerThread.h"

namespace platform {

namespace {
std::atomic<Scheduler*> installed{nullptr};
}

Scheduler& Scheduler::current() {
    auto scheduler = installed.load(std::memory_order_acquire);
    return scheduler ? *scheduler : detail::TimerThread::shared();
}

void Scheduler::setCurrent(Scheduler* scheduler) {
    installed.store(scheduler, std::memory_order_release);
}

}  // namespace platform
