#pragma once

#include <functional>

namespace platform::detail {

// Counts `async` work that has been queued and has not finished, on every queue.
// A manual clock waits for the count to reach zero before and after firing due
// work, so that whatever that work sets in motion has happened before the test
// looks. Production code only pays two atomic operations per item.
class DispatchActivity {
public:
    static void began();
    static void ended();
    // Wakes waiters without finishing anything: new work arrived that a waiter
    // may have to run itself (see `waitUntilIdle`).
    static void poke();

    // Returns once no queued work is outstanding. Before each wait it calls
    // `help`, which may run work itself (the main thread drains the main queue)
    // and returns true when it did. A wait without progress for a long time
    // stops the process with a message instead of hanging silently.
    static void waitUntilIdle(const std::function<bool()>& help);
};

}  // namespace platform::detail
