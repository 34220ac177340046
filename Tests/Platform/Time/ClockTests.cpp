/*
 * Checks the system clock against the machine, the manual clock against exact steps, and the way
 * Clock::current() moves between them. A ManualTimeScope puts its own clock in place for as long
 * as it lives, so code that asks for the current clock sees the test's time. The manual clock
 * keeps wall time apart from the two monotonic times, which only advance() moves here.
 */
#include "Platform/Time/Clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>

#include "Platform/Dispatch/ManualClock.h"
#include "Platform/Dispatch/ManualTimeScope.h"

using platform::Clock;
using platform::Date;
using platform::ManualClock;
using platform::ManualTimeScope;

TEST(Clock, SystemClockReadsTheMachinesClocks) {
    auto& clock = Clock::system();
    // std::time drops the fraction of a second, so the readings can differ by almost one second
    // even when taken together; the rest allows for a slow run.
    EXPECT_NEAR(clock.now().unixTime(), static_cast<double>(std::time(nullptr)), 2.0);
    auto uptime = clock.uptimeNanoseconds();
    auto continuous = clock.continuousNanoseconds();
    EXPECT_GT(uptime, 0);
    EXPECT_GT(continuous, 0);
    // Equality is allowed, since two quick readings may fall on the same tick.
    EXPECT_GE(clock.uptimeNanoseconds(), uptime);
    EXPECT_GE(clock.continuousNanoseconds(), continuous);
}

TEST(Clock, CurrentIsTheManualClockOnlyWhileAScopeLives) {
    EXPECT_EQ(&Clock::current(), &Clock::system());
    {
        // The inner block ends the scope before the last check, which needs its destructor to have
        // run.
        ManualTimeScope time(Date{1000});
        EXPECT_EQ(&Clock::current(), &time.clock());
        EXPECT_EQ(Clock::current().now(), Date{1000});
    }
    EXPECT_EQ(&Clock::current(), &Clock::system());
}

TEST(Clock, ManualClockMovesAllTimesTogetherAndWallTimeAlone) {
    ManualClock clock(Date{5000});
    auto uptime = clock.uptime();
    auto continuous = clock.continuousTime();

    clock.advance(90.5);
    EXPECT_EQ(clock.now(), Date{5090.5});
    EXPECT_EQ(clock.uptime(), uptime + 90.5);
    EXPECT_EQ(clock.continuousTime(), continuous + 90.5);

    // The user moves the date back a day: monotonic times do not follow.
    clock.setNow(Date{5090.5 - 86400});
    EXPECT_EQ(clock.now(), Date{5090.5 - 86400});
    EXPECT_EQ(clock.uptime(), uptime + 90.5);
    clock.advance(1);
    EXPECT_EQ(clock.now(), Date{5091.5 - 86400});
}

TEST(Clock, ManualClockCountsInWholeNanoseconds) {
    // Decimal steps must add up exactly, or a deadline could be missed by a hair.
    ManualClock clock;
    auto start = clock.uptimeNanoseconds();
    // Each step must count as 100,000,000 ns; a thousand additions of 0.1 as a double would not
    // come to exactly 100.
    for (int i = 0; i < 1000; ++i) clock.advance(0.1);
    EXPECT_EQ(clock.uptimeNanoseconds() - start, 100'000'000'000);
}

TEST(Clock, ConvertsSecondsToNanoseconds) {
    // Negative and NaN become 0, and 1e-10 s, a tenth of a nanosecond, does too. Huge values stop
    // at a quarter of the int64_t range, about 73 years, which leaves room to add a clock reading
    // without overflow.
    struct Case {
        double seconds;
        int64_t nanoseconds;
    } cases[] = {
        {0, 0},
        {-5, 0},
        {std::nan(""), 0},
        {0.1, 100'000'000},
        {119.9, 119'900'000'000},
        {1e-10, 0},
        {std::numeric_limits<double>::infinity(), std::numeric_limits<int64_t>::max() / 4},
        {1e300, std::numeric_limits<int64_t>::max() / 4},
    };
    for (const auto& c : cases) EXPECT_EQ(Clock::toNanoseconds(c.seconds), c.nanoseconds) << c.seconds;
}
