/*
 * Drives queues through ManualTimeScope and checks when delayed work runs, in which order, and
 * what cancelling or ending the scope does to it. Each test creates the scope first, schedules
 * work on queues, then calls advance to move time or settle to run what is already due. Since work
 * runs on queue threads, results are gathered in atomics or in a locked Journal that stamps each
 * entry with the uptime it saw.
 */
#include "Platform/Dispatch/ManualClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Dispatch/DispatchWorkItem.h"
#include "Platform/Dispatch/ManualTimeScope.h"

using platform::Clock;
using platform::DispatchQueue;
using platform::DispatchWorkItem;
using platform::ManualTimeScope;

namespace {

// Records what ran, with the uptime it saw, from any thread.
class Journal {
public:
    void note(std::string what) {
        std::lock_guard guard(lock);
        entries.push_back(std::move(what) + "@" + std::to_string(Clock::current().uptime() - start));
    }
    std::vector<std::string> read() {
        std::lock_guard guard(lock);
        return entries;
    }

private:
    // Read at construction, so a Journal has to be created after the time scope for both readings
    // to come from the same clock.
    const double start = Clock::current().uptime();
    std::mutex lock;
    std::vector<std::string> entries;
};

std::string at(const char* what, int seconds) {
    // The cast makes the text match the journal's: an int would print as "10", not "10.000000".
    return std::string(what) + "@" + std::to_string(static_cast<double>(seconds));
}

}  // namespace

TEST(ManualClock, DelayedWorkFiresOnlyWhenTimeReachesItsDeadline) {
    ManualTimeScope time;
    DispatchQueue queue("delayed");
    std::atomic<bool> fired{false};
    queue.asyncAfter(120, [&] { fired = true; });
    time.advance(119.9);
    EXPECT_FALSE(fired);
    time.advance(0.1);
    EXPECT_TRUE(fired);
}

TEST(ManualClock, RunsDueWorkInDeadlineOrderAtItsDeadline) {
    ManualTimeScope time;
    Journal journal;
    DispatchQueue first("first");
    DispatchQueue second("second");
    first.asyncAfter(30, [&] { journal.note("c"); });
    second.asyncAfter(10, [&] { journal.note("a"); });
    first.asyncAfter(10, [&] { journal.note("b"); });  // same deadline: in order of scheduling
    second.asyncAfter(31, [&] { journal.note("late"); });

    // Stops one second short of the work due at 31, which must stay out of the journal.
    time.advance(30);
    EXPECT_EQ(journal.read(), (std::vector{at("a", 10), at("b", 10), at("c", 30)}));
}

TEST(ManualClock, WorkScheduledByDueWorkRunsWithinTheSameAdvance) {
    ManualTimeScope time;
    Journal journal;
    DispatchQueue queue("chain");
    DispatchQueue other("other");
    queue.asyncAfter(10, [&] {
        journal.note("a");
        // Through another queue's immediate work, then a delay.
        other.async([&] { queue.asyncAfter(5, [&] { journal.note("b"); }); });
        queue.asyncAfter(100, [&] { journal.note("beyond"); });
    });
    queue.asyncAfter(20, [&] { journal.note("c"); });

    // From 0 to 30: "a" runs at 10 and, by way of the other queue, schedules "b" for 10 + 5 = 15,
    // ahead of "c" at 20. "beyond" is due at 10 + 100 = 110, which the later advance by 80 reaches
    // exactly.
    time.advance(30);
    EXPECT_EQ(journal.read(), (std::vector{at("a", 10), at("b", 15), at("c", 20)}));
    time.advance(80);
    EXPECT_EQ(journal.read().back(), at("beyond", 110));
}

TEST(ManualClock, SettlesImmediateWorkQueuedBeforeTheAdvance) {
    ManualTimeScope time;
    DispatchQueue queue("setup");
    std::atomic<bool> fired{false};
    // The delay is only scheduled once the queue has run the outer work.
    queue.async([&] { queue.asyncAfter(1, [&] { fired = true; }); });
    time.advance(1);
    EXPECT_TRUE(fired);
}

TEST(ManualClock, ZeroDelaysRunWithoutAdvancingAndInfiniteOnesNever) {
    ManualTimeScope time;
    DispatchQueue queue("edges");
    std::atomic<int> ran{0};
    queue.asyncAfter(0, [&] { ++ran; });
    queue.asyncAfter(-3, [&] { ++ran; });
    queue.asyncAfter(std::numeric_limits<double>::infinity(), [&] { ran += 100; });
    time.settle();
    EXPECT_EQ(ran, 2);
    // The infinite item would add 100, so a count still at 2 shows that no finite advance reaches
    // it.
    time.advance(1e9);
    EXPECT_EQ(ran, 2);
}

TEST(ManualClock, CancelledDelayedWorkNeverRuns) {
    ManualTimeScope time;
    DispatchQueue queue("retry");
    std::atomic<int> ran{0};
    DispatchWorkItem retry([&] { ++ran; });
    DispatchWorkItem kept([&] { ran += 10; });
    queue.asyncAfter(30, retry);
    queue.asyncAfter(30, kept);
    // Leaves the retry one second short of its deadline when it is cancelled. The next advance
    // crosses second 30 for both items, and a total of 10 means that only the kept one ran.
    time.advance(29);
    retry.cancel();
    time.advance(10);
    EXPECT_EQ(ran, 10);
    EXPECT_TRUE(retry.isCancelled());
}

TEST(ManualClock, DelayedWorkDoesNotOutliveItsScope) {
    std::atomic<bool> fired{false};
    DispatchQueue queue("leftover");
    {
        ManualTimeScope time;
        queue.asyncAfter(60, [&] { fired = true; });
    }
    ManualTimeScope next;
    // Goes past the 60 seconds of the leftover work, which would fire here if the new scope had
    // inherited it.
    next.advance(120);
    EXPECT_FALSE(fired);
}

TEST(ManualClockDeathTest, AdvancingFromDispatchWorkIsAProgrammingError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Scope and queue are built inside the statement, so they live in the child process that is
    // expected to die.
    EXPECT_DEATH(
        {
            ManualTimeScope time;
            DispatchQueue queue("advancer");
            queue.sync([&] { time.advance(1); });
        },
        "advance from dispatch work");
}
