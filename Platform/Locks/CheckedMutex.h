#pragma once

#include <mutex>
#include <string_view>

namespace platform {

// A mutex of the filter's lock family: the flow filter's table locks, the
// filter state's two locks and the answer wait's lock. No thread may hold two
// of them at once (they are never taken in a fixed order, so nesting could
// deadlock). With checks on, taking a second one while holding another stops
// the process with both names; checks are off by default and cost a
// thread-local read when on. Usable with `std::lock_guard` and `std::unique_lock`.
class CheckedMutex {
public:
    // `name` must outlive the mutex (a literal).
    explicit CheckedMutex(std::string_view name) : label(name) {}
    CheckedMutex(const CheckedMutex&) = delete;
    CheckedMutex& operator=(const CheckedMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    std::string_view name() const { return label; }

    // For tests and debug runs; set before the locks are used.
    static void setChecking(bool on);

private:
    void noteTaken();

    std::mutex mutex;
    std::string_view label;
};

}  // namespace platform
