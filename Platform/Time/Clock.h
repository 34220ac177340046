#pragma once

#include <cstdint>

#include "Platform/Time/Date.h"

namespace platform {

// The process's view of time. Code never reads a system clock directly: it asks
// `Clock::current()`, so tests can replace time with a `ManualClock`.
//
// A service that tests drive directly may instead take a `Clock&` collaborator.
//
// Three kinds of time, as the system offers them:
// - wall time (`now()`): the calendar date; can jump when the user or NTP sets it;
// - uptime: seconds since boot, stopped while the machine sleeps (CLOCK_MONOTONIC);
//   every dispatch delay and timer is measured on it;
// - continuous time: like uptime but also counting sleep (CLOCK_BOOTTIME).
// Uptime and continuous time never go backwards.
class Clock {
public:
    virtual ~Clock() = default;

    virtual Date now() const = 0;
    virtual int64_t uptimeNanoseconds() const = 0;
    virtual int64_t continuousNanoseconds() const = 0;

    double uptime() const { return toSeconds(uptimeNanoseconds()); }
    double continuousTime() const { return toSeconds(continuousNanoseconds()); }

    // The clock everyone reads: the system clock unless a test installed another.
    static Clock& current();
    // The real clocks of the machine.
    static Clock& system();

    // Whole nanoseconds for a duration in seconds; negative and NaN durations
    // count as zero and very long ones saturate at about 73 years.
    static int64_t toNanoseconds(double seconds);
    static double toSeconds(int64_t nanoseconds) { return static_cast<double>(nanoseconds) / 1e9; }

private:
    // Only `ManualTimeScope` replaces the clock, always together with the
    // scheduler, so delays are never measured on one clock and fired on another.
    friend class ManualTimeScope;
    // nullptr restores the system clock.
    static void setCurrent(Clock* clock);
};

// The current clock's wall time and uptime, for code that reads them in passing.
inline Date now() { return Clock::current().now(); }
inline double uptime() { return Clock::current().uptime(); }

}  // namespace platform
