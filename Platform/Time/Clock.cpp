#include "Platform/Time/Clock.h"

#include <time.h>

#include <atomic>
#include <cmath>
#include <limits>

namespace platform {

namespace {

int64_t readClock(clockid_t id) {
    timespec time{};
    clock_gettime(id, &time);
    return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

class SystemClock final : public Clock {
public:
    Date now() const override { return Date::fromUnix(static_cast<double>(readClock(CLOCK_REALTIME)) / 1e9); }
    int64_t uptimeNanoseconds() const override { return readClock(CLOCK_MONOTONIC); }
    int64_t continuousNanoseconds() const override { return readClock(CLOCK_BOOTTIME); }
};

std::atomic<Clock*> installed{nullptr};

// Far enough for any real delay, small enough that a deadline plus a leeway
// cannot overflow.
constexpr int64_t longestDuration = std::numeric_limits<int64_t>::max() / 4;

}  // namespace

Clock& Clock::system() {
    // Never freed: detached dispatch threads may read it while the process exits.
    static auto clock = new SystemClock;
    return *clock;
}

Clock& Clock::current() {
    auto clock = installed.load(std::memory_order_acquire);
    return clock ? *clock : system();
}

void Clock::setCurrent(Clock* clock) {
    installed.store(clock, std::memory_order_release);
}

int64_t Clock::toNanoseconds(double seconds) {
    if (!(seconds > 0)) return 0;
    double nanoseconds = std::round(seconds * 1e9);
    if (nanoseconds >= static_cast<double>(longestDuration)) return longestDuration;
    return static_cast<int64_t>(nanoseconds);
}

}  // namespace platform
