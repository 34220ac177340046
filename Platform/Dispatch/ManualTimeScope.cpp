#include "Platform/Dispatch/ManualTimeScope.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Platform/Dispatch/MainLoop.h"
#include "Platform/Support/Fatal.h"

namespace platform {

namespace {
std::atomic<bool> scopeActive{false};
}

// Stands in for the process's main thread, which in a test runs the test.
class ManualTimeScope::MainThread {
public:
    MainThread() {
        // The start signal lives in this object, which outlives the thread: a
        // signal on the constructor's stack could be written after it returned.
        thread = std::thread([this] {
            loop.run([this] {
                std::lock_guard guard(lock);
                started = true;
                startedChanged.notify_one();
            });
        });
        std::unique_lock guard(lock);
        startedChanged.wait(guard, [this] { return started; });
    }

    ~MainThread() {
        loop.stop();
        thread.join();
    }

private:
    detail::MainLoop loop;
    std::mutex lock;
    std::condition_variable startedChanged;
    bool started = false;
    std::thread thread;
};

ManualTimeScope::ManualTimeScope(Date start) : manualClock(start) {
    if (scopeActive.exchange(true)) detail::fatalError("a ManualTimeScope is already active");
    Clock::setCurrent(&manualClock);
    Scheduler::setCurrent(&manualClock);
    mainThread = std::make_unique<MainThread>();
}

ManualTimeScope::~ManualTimeScope() {
    manualClock.settle();
    Scheduler::setCurrent(nullptr);
    Clock::setCurrent(nullptr);
    mainThread.reset();
    scopeActive = false;
}

}  // namespace platform
