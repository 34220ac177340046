#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace testsupport {

// What other threads hand to the test, in order; the test waits for each
// without sleeping, up to a generous bound against a hang.
template <typename T>
class Arrivals {
public:
    void add(T value) {
        std::lock_guard guard(lock);
        values.push_back(std::move(value));
        arrived.notify_all();
    }

    // The next value, or nothing when none came within 20 s.
    std::optional<T> next() {
        std::unique_lock guard(lock);
        if (!arrived.wait_for(guard, std::chrono::seconds(20), [&] { return !values.empty(); })) return std::nullopt;
        T value = std::move(values.front());
        values.pop_front();
        return value;
    }

private:
    std::mutex lock;
    std::condition_variable arrived;
    std::deque<T> values;
};

}  // namespace testsupport
