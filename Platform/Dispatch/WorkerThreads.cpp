/*
 * Hands tasks to detached threads through one shared list, first come, first served. submit wakes
 * an idle thread or starts another, and each thread takes tasks until none arrives for 30 seconds.
 */
#include "Platform/Dispatch/WorkerThreads.h"

#include <pthread.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "Platform/Support/Fatal.h"

namespace platform::detail {

namespace {
constexpr auto idleLifetime = std::chrono::seconds(30);
}

WorkerThreads& WorkerThreads::shared() {
    // Never freed: detached threads may still use it while the process exits.
    static auto instance = new WorkerThreads;
    return *instance;
}

void WorkerThreads::submit(std::function<void()> task) {
    bool needsThread;
    {
        std::lock_guard guard(lock);
        tasks.push_back(std::move(task));
        // A woken thread counts as idle until it gets the lock, but its task is still listed too:
        // with one idle thread and one listed task, a second task makes 2 > 1 and starts a thread.
        needsThread = tasks.size() > idle;
        if (!needsThread) taskArrived.notify_one();
    }
    if (!needsThread) return;
    try {
        std::thread([this] { runThread(); }).detach();
    } catch (const std::system_error& error) {
        fatalError(std::string("cannot start a dispatch thread: ") + error.what());
    }
}

void WorkerThreads::runThread() {
    pthread_setname_np(pthread_self(), "dispatch");
    std::unique_lock guard(lock);
    for (;;) {
        if (tasks.empty()) {
            ++idle;
            bool arrived = taskArrived.wait_for(guard, idleLifetime, [this] { return !tasks.empty(); });
            --idle;
            if (!arrived) return;
        }
        auto task = std::move(tasks.front());
        tasks.pop_front();
        guard.unlock();
        task();
        // Frees the task's captures while unlocked, as their destructors may submit more work.
        task = nullptr;
        guard.lock();
    }
}

}  // namespace platform::detail
