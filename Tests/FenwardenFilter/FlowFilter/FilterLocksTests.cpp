/*
 * Checks the rule that two locks of the filter state's family are not held together: nesting them
 * ends the process with a message naming both, while taking them in turn passes.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "FlowWorld.h"

namespace fenwarden::testing {
namespace {

using FilterLocksTest = FlowWorldTest;

TEST_F(FilterLocksTest, TakingASecondLockOfTheFamilyStopsTheProcessNamingBoth) {
    // This style runs the death test in a freshly started process, which keeps it dependable when
    // threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            std::lock_guard first(state().lock);
            std::lock_guard second(state().intoTunnelLock);
        },
        "lock FilterState.intoTunnelLock taken while FilterState.lock is held");
}

TEST_F(FilterLocksTest, OneAfterTheOtherIsFine) {
    { std::lock_guard first(state().intoTunnelLock); }
    { std::lock_guard second(state().lock); }
    { std::lock_guard again(state().intoTunnelLock); }
    SUCCEED();
}

}  // namespace
}  // namespace fenwarden::testing
