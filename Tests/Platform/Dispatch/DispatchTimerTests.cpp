#include "Platform/Dispatch/DispatchTimer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <semaphore>
#include <vector>

#include "Platform/Time/Clock.h"
#include "Platform/Dispatch/ManualTimeScope.h"
#include "Platform/Dispatch/Scheduler.h"

using platform::Clock;
using platform::DispatchQueue;
using platform::DispatchTimer;
using platform::ManualTimeScope;
using platform::Scheduler;

namespace {

// Handler firings as seconds since the test began, on the manual clock.
class Firings {
public:
    std::function<void()> handler(const DispatchQueue& queue) {
        return [this, queue] {
            EXPECT_TRUE(queue.isCurrent());
            std::lock_guard guard(lock);
            times.push_back(Clock::current().uptime() - start);
        };
    }
    std::vector<double> read() {
        std::lock_guard guard(lock);
        return times;
    }

private:
    const double start = Clock::current().uptime();
    std::mutex lock;
    std::vector<double> times;
};

}  // namespace

TEST(DispatchTimer, RepeatsTheRightNumberOfTimesOverALongAdvance) {
    ManualTimeScope time;
    DispatchQueue queue("client-scan");
    Firings firings;
    DispatchTimer timer(queue, firings.handler(queue));
    timer.schedule(60, 3600, 600);

    time.advance(59.9);
    EXPECT_TRUE(firings.read().empty());
    time.advance(0.1 + 10 * 3600);
    auto times = firings.read();
    ASSERT_EQ(times.size(), 11u);
    for (size_t i = 0; i < times.size(); ++i) EXPECT_EQ(times[i], 60.0 + 3600.0 * i);  // no drift
}

TEST(DispatchTimer, OneShotFiresOnceAndZeroStartFiresAtOnce) {
    ManualTimeScope time;
    DispatchQueue queue("timers");
    Firings once, immediate;
    DispatchTimer oneShot(queue, once.handler(queue));
    DispatchTimer now(queue, immediate.handler(queue));
    oneShot.schedule(2);
    now.schedule(0, 10);
    time.settle();
    EXPECT_EQ(immediate.read(), std::vector<double>{0});
    time.advance(25);
    EXPECT_EQ(once.read(), std::vector<double>{2});
    EXPECT_EQ(immediate.read(), (std::vector<double>{0, 10, 20}));
}

TEST(DispatchTimer, StopsWhenCancelledDestroyedOrRescheduled) {
    ManualTimeScope time;
    DispatchQueue queue("timers");
    Firings cancelledFirings, destroyedFirings, rescheduledFirings;
    DispatchTimer cancelled(queue, cancelledFirings.handler(queue));
    auto destroyed = std::make_unique<DispatchTimer>(queue, destroyedFirings.handler(queue));
    DispatchTimer rescheduled(queue, rescheduledFirings.handler(queue));
    cancelled.schedule(10, 10);
    destroyed->schedule(10, 10);
    rescheduled.schedule(10, 10);

    time.advance(15);
    cancelled.cancel();
    destroyed.reset();
    rescheduled.schedule(30);  // the old 10 s rhythm ends; one firing 30 s from now
    time.advance(100);

    EXPECT_EQ(cancelledFirings.read(), std::vector<double>{10});
    EXPECT_EQ(destroyedFirings.read(), std::vector<double>{10});
    EXPECT_EQ(rescheduledFirings.read(), (std::vector<double>{10, 45}));
    EXPECT_TRUE(cancelled.isCancelled());
    cancelled.schedule(1);  // a cancelled timer stays cancelled
    time.advance(5);
    EXPECT_EQ(cancelledFirings.read(), std::vector<double>{10});
}

TEST(DispatchTimer, CancelFromItsOwnHandlerStopsIt) {
    ManualTimeScope time;
    DispatchQueue queue("timers");
    std::atomic<int> fired{0};
    std::unique_ptr<DispatchTimer> timer;
    timer = std::make_unique<DispatchTimer>(queue, [&] {
        if (++fired == 3) timer->cancel();
    });
    timer->schedule(1, 1);
    time.advance(10);
    EXPECT_EQ(fired, 3);
}

// The production timer thread, on real time: short delays, waited for without
// sleeping, and checked only for properties that hold however slow the machine
// is: callbacks fire in the order of their deadlines, never before them.
TEST(DispatchTimer, RealSchedulerFiresInDeadlineOrderAndNeverEarly) {
    struct Outcome {
        std::mutex lock;
        std::vector<int64_t> fired;
        bool early = false;
        std::counting_semaphore<> done{0};
    };
    // Shared with the callbacks, which may still be inside `release` when we wake.
    auto outcome = std::make_shared<Outcome>();
    auto& clock = Clock::system();
    auto note = [outcome, &clock](int64_t deadline) {
        std::lock_guard guard(outcome->lock);
        if (clock.uptimeNanoseconds() < deadline) outcome->early = true;
        outcome->fired.push_back(deadline);
        outcome->done.release();
    };

    // Scheduled from a callback on the timer thread, so all three are waiting
    // together when it looks again, however long scheduling takes.
    auto base = std::make_shared<std::atomic<int64_t>>(0);
    Scheduler::current().schedule(0, 0, [note, base, &clock] {
        *base = clock.uptimeNanoseconds();
        for (int64_t delay : {3'000'000, 1'000'000, 2'000'000}) {
            auto deadline = *base + delay;
            Scheduler::current().schedule(deadline, 0, [note, deadline] { note(deadline); });
        }
    });
    // And through a queue: not before the delay measured from before the call.
    DispatchQueue queue("real");
    auto earliest = clock.uptimeNanoseconds() + 1'000'000;
    queue.asyncAfter(0.001, [note, earliest] { note(earliest); });

    for (int i = 0; i < 4; ++i) outcome->done.acquire();
    std::lock_guard guard(outcome->lock);
    EXPECT_FALSE(outcome->early);
    auto& fired = outcome->fired;
    fired.erase(std::find(fired.begin(), fired.end(), earliest));
    EXPECT_EQ(fired, (std::vector{*base + 1'000'000, *base + 2'000'000, *base + 3'000'000}));
}
