#pragma once

#include <atomic>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Time/ManualTimeScope.h"

namespace testsupport {

// Manual time for tests of main-thread objects: the test's own thread is the
// main thread, so `advance` and `settle` run main work right there, and Qt
// events posted meanwhile are delivered too. Nothing sleeps.
//
//     AppTestTime time;
//     platform::DispatchQueue::main().asyncAfter(300, [&] { fired = true; });
//     time.advance(300);  // fired, on this thread
class AppTestTime {
public:
    AppTestTime();
    ~AppTestTime();
    AppTestTime(const AppTestTime&) = delete;
    AppTestTime& operator=(const AppTestTime&) = delete;

    platform::ManualClock& clock() { return scope.clock(); }
    void advance(double seconds);
    // Runs due and queued work, and delivers posted Qt events, until neither
    // sets anything new in motion.
    void settle();

private:
    // An event loop that has not turned: main work waits until the test
    // settles, which runs it on the test's thread.
    class IdleLoop final : public platform::DispatchQueue::MainExecutor {
    public:
        void requestDrain() override { ++requests; }
        std::atomic<unsigned> requests{0};
    };

    platform::ManualTimeScope scope;
    IdleLoop loop;
};

}  // namespace testsupport
