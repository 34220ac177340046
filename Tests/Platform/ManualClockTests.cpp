/*
 * Checks that work delayed on a queue waits for manually advanced time: 119.9 of 120 leaves it
 * pending, the last 0.1 runs it.
 */
#include "Platform/ManualClock.h"

#include <gtest/gtest.h>

#include <atomic>

#include "Platform/DispatchQueue.h"
#include "Platform/ManualTimeScope.h"

using platform::DispatchQueue;
using platform::ManualTimeScope;

TEST(ManualClock, DelayedWorkFiresOnlyWhenTimeReachesItsDeadline) {
    ManualTimeScope time;
    DispatchQueue queue("delayed");
    std::atomic<bool> fired{false};
    queue.asyncAfter(120, [&] { fired = true; });
    time.advance(119.9);
    EXPECT_FALSE(fired);
    // The flag is read straight afterwards, so advance may return only once the due work has run.
    time.advance(0.1);
    EXPECT_TRUE(fired);
}
