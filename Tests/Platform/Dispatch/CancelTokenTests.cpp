/*
 * Checks that copies of a cancel token share one flag, and that each callback registered on it
 * runs at most once. Cancelling sets the flag before it runs the callbacks, and a callback
 * registered later runs inside the registering call.
 */
#include "Platform/Dispatch/CancelToken.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

using platform::CancelToken;

TEST(CancelToken, CopiesShareOneFlagAndCallbacksRunOnce) {
    CancelToken token;
    auto work = token;
    std::atomic<int> called{0};
    token.onCancel([&] { ++called; });
    // Adds 100, so a removed callback that ran anyway would stand out in the count.
    auto removed = token.onCancel([&] { called += 100; });
    token.removeOnCancel(removed);
    EXPECT_FALSE(work.isCancelled());

    constexpr int cancellers = 8;
    std::latch start(cancellers);
    std::vector<std::thread> threads;
    for (int i = 0; i < cancellers; ++i) {
        threads.emplace_back([&] {
            // Holds every thread back until all eight have arrived, so that their cancels collide.
            start.arrive_and_wait();
            work.cancel();
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(token.isCancelled());
    EXPECT_EQ(called, 1);

    // Too late to wait for it: runs at once.
    token.onCancel([&] { called += 10; });
    EXPECT_EQ(called, 11);
}

TEST(CancelToken, CallbackMayUseTheTokenItself) {
    CancelToken token;
    bool sawCancelled = false;
    token.onCancel([&] {
        // The callback calls back into its token, so no lock that these calls need may be held
        // while it runs.
        sawCancelled = token.isCancelled();
        token.cancel();  // no deadlock, no second run
    });
    token.cancel();
    EXPECT_TRUE(sawCancelled);
}
