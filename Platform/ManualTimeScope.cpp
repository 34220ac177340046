/*
 * Installs a manual clock as the process's clock and scheduler for the lifetime of a scope, and
 * runs a main loop on its own thread meanwhile. scopeActive lets one scope exist at a time.
 */
#include "Platform/ManualTimeScope.h"

#include <atomic>
#include <future>
#include <thread>

#include "Platform/Internal/Fatal.h"
#include "Platform/Internal/MainLoop.h"

namespace platform {

namespace {
std::atomic<bool> scopeActive{false};
}

// Stands in for the process's main thread, which in a test runs the test.
class ManualTimeScope::MainThread {
public:
    MainThread() {
        std::promise<void> started;
        auto ready = started.get_future();
        thread = std::thread([this, &started] { loop.run([&started] { started.set_value(); }); });
        // Waits until the loop has called back, as the thread uses the local promise by reference.
        ready.wait();
    }

    ~MainThread() {
        loop.stop();
        thread.join();
    }

private:
    detail::MainLoop loop;
    std::thread thread;
};

ManualTimeScope::ManualTimeScope(Date start) : manualClock(start) {
    if (scopeActive.exchange(true)) detail::fatalError("a ManualTimeScope is already active");
    Clock::setCurrent(&manualClock);
    Scheduler::setCurrent(&manualClock);
    mainThread = std::make_unique<MainThread>();
}

ManualTimeScope::~ManualTimeScope() {
    // Runs while the clock is still installed and the main loop still turns. The flag is cleared
    // last, so no new scope can start during the teardown.
    manualClock.settle();
    Scheduler::setCurrent(nullptr);
    Clock::setCurrent(nullptr);
    mainThread.reset();
    scopeActive = false;
}

}  // namespace platform
