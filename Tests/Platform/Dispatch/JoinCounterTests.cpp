/*
 * Checks a counter of outstanding work from four sides: a notification delivered on a queue, the
 * same on an empty counter, a blocking wait for plain threads, and an unmatched leave. The
 * notification tests hold a ManualTimeScope, so delays pass through advance rather than real
 * waiting.
 */
#include "Platform/Dispatch/JoinCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Platform/Dispatch/ManualTimeScope.h"

using platform::DispatchQueue;
using platform::JoinCounter;
using platform::ManualTimeScope;

TEST(JoinCounter, NotifiesOnceWhenTheLastPieceLeaves) {
    ManualTimeScope time;
    DispatchQueue queue("group");
    JoinCounter group;
    std::atomic<int> finished{0};
    std::atomic<int> notified{0};
    std::atomic<int> finishedWhenNotified{-1};
    std::atomic<bool> onQueue{false};

    for (int i = 0; i < 8; ++i) {
        group.enter();
        // Piece i is due at second i, so the last of the eight leaves at second 7. Leaving through
        // the captured copy counts for the original too.
        DispatchQueue::global().asyncAfter(i, [&, group] {
            ++finished;
            group.leave();
        });
    }
    group.notify(queue, [&] {
        ++notified;
        finishedWhenNotified = finished.load();
        onQueue = queue.isCurrent();
    });

    // By second 6 pieces 0 to 6 have left, so one is still inside.
    time.advance(6);
    EXPECT_EQ(notified, 0);
    time.advance(1);
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(finishedWhenNotified, 8);
    EXPECT_TRUE(onQueue);

    // A new round does not repeat the notification that already ran.
    group.enter();
    group.leave();
    time.settle();
    EXPECT_EQ(notified, 1);
}

TEST(JoinCounter, NotifyOnAnEmptyGroupRunsAtOnce) {
    ManualTimeScope time;
    DispatchQueue queue("group");
    std::atomic<bool> ran{false};
    JoinCounter().notify(queue, [&] { ran = true; });
    time.settle();
    EXPECT_TRUE(ran);
}

TEST(JoinCounter, WaitReturnsWhenOtherThreadsHaveLeft) {
    JoinCounter group;
    std::vector<std::thread> threads;
    std::atomic<int> done{0};
    for (int i = 0; i < 4; ++i) {
        group.enter();
        threads.emplace_back([&, group] {
            ++done;
            group.leave();
        });
    }
    // Each enter came before its thread started, so the count cannot reach zero early.
    group.wait();
    EXPECT_EQ(done, 4);
    for (auto& thread : threads) thread.join();
}

TEST(JoinCounterDeathTest, LeavingMoreThanEnteringIsCaught) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    JoinCounter group;
    EXPECT_DEATH(group.leave(), "leave without a matching enter");
}
