#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Dispatch/ManualTimeScope.h"

class QAbstractEventDispatcher;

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
    // Settles until `done` holds, waiting (without sleeping, at most 20 s in
    // all) for main work that other threads post, such as replies arriving
    // over a socket. Answers whether `done` came to hold.
    bool settleUntil(const std::function<bool()>& done);

private:
    // An event loop that has not turned: main work waits until the test
    // settles, which runs it on the test's thread. A test waiting in Qt's
    // event loop is woken too, so that work another thread posts (a reply
    // from a socket) is run at once rather than after the next Qt event.
    class IdleLoop final : public platform::DispatchQueue::MainExecutor {
    public:
        void requestDrain() override;
        std::atomic<unsigned> requests{0};
        std::mutex lock;
        std::condition_variable posted;
        QAbstractEventDispatcher* qtLoop = nullptr;  // the test thread's, when it has one
    };

    // The loop outlives the scope: work that sockets post while the test's
    // objects close down must still find this thread as the main thread when
    // the scope settles at its end, or nothing would ever run it.
    IdleLoop loop;
    platform::ManualTimeScope scope;
};

}  // namespace testsupport
