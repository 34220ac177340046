#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace platform::detail {

// The threads that run queue work. Every task gets a thread at once: an idle
// one, or a new one when none is idle, so tasks that block (a `sync` waiting for
// another queue) can never starve the tasks they wait for. Threads that stay
// idle for a while end. Bounds on parallelism belong to the queues.
class WorkerThreads {
public:
    static WorkerThreads& shared();

    void submit(std::function<void()> task);

private:
    void runThread();

    std::mutex lock;
    std::condition_variable taskArrived;
    std::deque<std::function<void()>> tasks;
    // Threads waiting for a task; each takes one, so a task finds a thread as
    // long as the waiting tasks are not more than these.
    size_t idle = 0;
};

}  // namespace platform::detail
