/*
 * Forwards queue handles to the cores that do the work: a serial core for named queues, a
 * concurrent one for the global queue and a shared one for main. Delayed work goes through the
 * scheduler, which hands it to the core's async() when due, so the delay sets when it is queued,
 * not when it runs. Work items travel as closures that call perform().
 */
#include "Platform/Dispatch/DispatchQueue.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "Platform/Time/Clock.h"
#include "Platform/Dispatch/DispatchWorkItem.h"
#include "Platform/Dispatch/ConcurrentQueueCore.h"
#include "Platform/Dispatch/MainLoop.h"
#include "Platform/Dispatch/MainQueueCore.h"
#include "Platform/Dispatch/SerialQueueCore.h"
#include "Platform/Dispatch/Scheduler.h"

namespace platform {

namespace {

size_t globalWidth() {
    // hardware_concurrency() may return 0 when the count is unknown; the floor covers that and
    // small machines: 2 gives 4, 16 gives 16.
    return std::max<size_t>(4, std::thread::hardware_concurrency());
}

}  // namespace

DispatchQueue::DispatchQueue(std::string label)
    : core(std::make_shared<detail::SerialQueueCore>(std::move(label))) {}

DispatchQueue::DispatchQueue(std::shared_ptr<detail::QueueCore> core) : core(std::move(core)) {}

DispatchQueue& DispatchQueue::main() {
    // Never freed, like every queue that work may still reach while the process exits.
    static auto queue = new DispatchQueue(std::shared_ptr<detail::QueueCore>(
        detail::MainQueueCore::shared().shared_from_this()));
    return *queue;
}

DispatchQueue& DispatchQueue::global() {
    static auto queue =
        new DispatchQueue(std::make_shared<detail::ConcurrentQueueCore>("global", globalWidth()));
    return *queue;
}

const std::string& DispatchQueue::label() const {
    return core->label();
}

void DispatchQueue::async(std::function<void()> work) const {
    core->async(std::move(work));
}

void DispatchQueue::async(const DispatchWorkItem& item) const {
    core->async([item] { item.perform(); });
}

void DispatchQueue::asyncAfter(double seconds, std::function<void()> work) const {
    // Dropped before the deadline is computed, as infinity has no nanosecond count.
    if (std::isinf(seconds) && seconds > 0) return;
    // Written as a negation so that NaN, which compares false, is queued at once too.
    if (!(seconds > 0)) {
        async(std::move(work));
        return;
    }
    auto deadline = Clock::current().uptimeNanoseconds() + Clock::toNanoseconds(seconds);
    // Holds the core rather than this handle, so the queue outlives its handles until the work is
    // due. The closure moves the work out, so it can deliver it only once.
    Scheduler::current().schedule(deadline, 0, [core = core, work = std::move(work)]() mutable {
        core->async(std::move(work));
    });
}

void DispatchQueue::asyncAfter(double seconds, const DispatchWorkItem& item) const {
    asyncAfter(seconds, [item] { item.perform(); });
}

void DispatchQueue::runSync(const std::function<void()>& work) const {
    core->runSync(work);
}

bool DispatchQueue::isCurrent() const {
    return core->isCurrent();
}

void DispatchQueue::setMainExecutor(MainExecutor* executor) {
    detail::MainQueueCore::shared().setExecutor(executor);
}

void DispatchQueue::drainMain() {
    detail::MainQueueCore::shared().drainOnMainThread();
}

void DispatchQueue::runMain() {
    detail::MainLoop loop;
    loop.run();
    // Nothing stops this loop; reaching here means the process is broken.
    std::abort();
}

}  // namespace platform
