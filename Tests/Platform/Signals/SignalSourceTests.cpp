/*
 * Checks that signals blocked for the process are delivered to a handler on a dispatch queue.
 * Blocking comes first, then the queue and the source, and after that the process sends itself
 * SIGUSR2. The handler passes the number through a promise, and the exit code tells the outcome: 0
 * for the right signal, 1 for a wrong one, 2 for no source, 3 for nothing within 20 seconds.
 */
#include "Platform/Signals/SignalSource.h"

#include <chrono>
#include <cstdlib>
#include <future>

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace platform {
namespace {

// The signals must be blocked before any thread starts, so each case runs in
// a fresh child process.
TEST(SignalSource, BlockedSignalsArriveAsWorkOnTheQueue) {
    // This style runs the test program afresh for the child instead of continuing in a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SignalSource::block({SIGUSR1, SIGUSR2});
            DispatchQueue queue("signals");
            auto received = std::make_shared<std::promise<int>>();
            auto source = SignalSource::make({SIGUSR1, SIGUSR2}, queue, [received](int signal) {
                // A promise throws when it is set twice, so later signals are dropped here.
                static bool once = false;
                if (!std::exchange(once, true)) received->set_value(signal);
            });
            if (!source) std::exit(2);
            kill(getpid(), SIGUSR2);
            auto future = received->get_future();
            if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) std::exit(3);
            std::exit(future.get() == SIGUSR2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform
