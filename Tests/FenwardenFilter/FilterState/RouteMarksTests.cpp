/*
 * Checks how long a site stays marked as going directly or via the server, and what ends the mark
 * early. Each test marks sites, then may change the time, route or tunnel epoch through the
 * fixture, and asks again.
 */
#include "FilterStateFixture.h"

namespace fenwarden::testing {
namespace {

using RouteMarksTest = FilterStateTest;

// One marked name among those asked about is enough, and an empty question matches nothing. The
// mark counts at 29.9 s and has ended at 30 s.
TEST_F(RouteMarksTest, AMarkCountsForThirtySecondsInTheSameNetwork) {
    route = "eth0";
    state().markDirect({"a.example", "b.example"});
    time.advance(29.9);
    EXPECT_TRUE(state().isMarkedDirect({"z.example", "b.example"}));
    EXPECT_FALSE(state().isMarkedViaServer({"b.example"}));
    time.advance(0.1);
    EXPECT_FALSE(state().isMarkedDirect({"a.example"}));
    EXPECT_FALSE(state().isMarkedDirect({}));
}

TEST_F(RouteMarksTest, MarkingOneWayEndsTheOther) {
    state().markDirect({"a.example"});
    state().markViaServer({"a.example"});
    EXPECT_FALSE(state().isMarkedDirect({"a.example"}));
    EXPECT_TRUE(state().isMarkedViaServer({"a.example"}));
}

TEST_F(RouteMarksTest, ANewRouteOrTunnelEpochEndsEveryMark) {
    struct Change {
        const char* what;
        std::function<void()> apply;
    };
    const Change changes[] = {
        {"route gone", [this] { route.reset(); }},
        {"other route", [this] { route = "wlan0"; }},
        {"new epoch",
         [this] {
             std::lock_guard guard(tunnelGuard.lock);
             ++tunnelGuard.epoch;
         }},
    };
    for (const auto& change : changes) {
        route = "eth0";
        // Both marks are made anew under eth0, because the change before has ended them.
        state().markDirect({"a.example"});
        state().markViaServer({"b.example"});
        change.apply();
        EXPECT_FALSE(state().isMarkedDirect({"a.example"})) << change.what;
        EXPECT_FALSE(state().isMarkedViaServer({"b.example"})) << change.what;
    }
}

TEST_F(RouteMarksTest, AMarkMadeWithoutRouteCountsOnlyWhileThereIsNone) {
    state().markDirect({"a.example"});
    EXPECT_TRUE(state().isMarkedDirect({"a.example"}));
    route = "eth0";
    EXPECT_FALSE(state().isMarkedDirect({"a.example"}));
}

TEST_F(RouteMarksTest, TheRouteIsAskedFromItsCacheOutsideTheLock) {
    state().markDirect({"a.example"});
    state().isMarkedDirect({"a.example"});
    // One "route" comes from making the mark and one from asking about it.
    EXPECT_EQ(calls, (Calls{"route", "route"}));
}

}  // namespace
}  // namespace fenwarden::testing
