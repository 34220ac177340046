#include "FenwardenFilter/SystemRules/TunnelGuard.h"

#include <gtest/gtest.h>

using fenwarden::TunnelGuard;

namespace {

TEST(TunnelGuardTest, HoldsEntriesWhenAnyTableHasOne) {
    TunnelGuard guard;
    EXPECT_FALSE(guard.holdsEntries());
    guard.open["10.0.0.1"] = 1;
    EXPECT_TRUE(guard.holdsEntries());
    guard.open.clear();
    guard.lingering["10.0.0.1"] = platform::Date{5};
    EXPECT_TRUE(guard.holdsEntries());
    guard.lingering.clear();
    guard.inherited["10.0.0.1"] = {TunnelGuard::Owner{7, 9}};
    EXPECT_TRUE(guard.holdsEntries());
}

}  // namespace
