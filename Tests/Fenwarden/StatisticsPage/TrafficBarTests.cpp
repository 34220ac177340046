/*
 * Checks the arithmetic that turns byte counts into painted widths, without creating a bar.
 */
#include "Fenwarden/StatisticsPage/Views/TrafficBar.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace fenwarden::testing {
namespace {

using Parts = TrafficBar::Parts;
using Values = TrafficBar::Values;

// The frame is the third value's share of the fourth, and the routes split it: 40 of 80 fills 100
// of 200, which 10 and 30 divide into 25 and 75. The frame is at least 3 and at most the full
// width. With a route given, that route takes the whole frame.
TEST(TrafficBarTest, PaintedPartsOfA200WideBar) {
    constexpr int64_t most = std::numeric_limits<int64_t>::max();
    const struct {
        const char* name;
        Values values;
        Parts expected;
    } cases[] = {
        {"nothing: the track alone", {0, 0, 0, 100}, {0, 0, 3}},
        {"half, split 1 : 3", {10, 30, 40, 80}, {25, 75, 100}},
        {"a sliver under 3 points", {1, 0, 1, 1000}, {0.2, 0, 3}},
        {"above the most: full and no more", {50, 50, 100, 40}, {100, 100, 200}},
        {"route direct: all green", {30, 10, 10, 10, TrafficRoute::direct}, {0, 200, 200}},
        {"route secure: all purple", {30, 10, 30, 60, TrafficRoute::secure}, {100, 0, 100}},
        {"most of 0 measures against 1 byte", {1, 0, 1, 0}, {200, 0, 200}},
        {"counts near the limit", {most, most, most, most}, {100, 100, 200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Parts parts = TrafficBar::parts(c.values, 200);
        EXPECT_NEAR(parts.secure, c.expected.secure, 1e-9);
        EXPECT_NEAR(parts.direct, c.expected.direct, 1e-9);
        EXPECT_NEAR(parts.frame, c.expected.frame, 1e-9);
    }
}

}  // namespace
}  // namespace fenwarden::testing
