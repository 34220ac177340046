/*
 * Races many threads for a single claim and a single run of a completion, then checks that a
 * completion drops its handler once it has run. In both types the returned bool tells a caller
 * whether it was the one that won.
 */
#include "Platform/Dispatch/OnceFlag.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

using platform::OnceCompletion;
using platform::OnceFlag;

TEST(OnceFlag, ExactlyOneOfManyConcurrentCallersWins) {
    constexpr int callers = 16;
    OnceFlag flag;
    std::atomic<int> claims{0};
    std::atomic<int> runs{0};
    std::atomic<int> winnerArgument{-1};
    OnceCompletion<int> reply([&](int value) {
        ++runs;
        winnerArgument = value;
    });
    std::atomic<int> said{0};

    // Holds every thread until all 16 have arrived, so that the calls really compete.
    std::latch start(callers);
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            if (flag.claim()) ++claims;
            if (reply(i)) ++said;
        });
    }
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(claims, 1);
    EXPECT_TRUE(flag.isClaimed());
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(said, 1);
    // Any caller may win, so this only rules out the initial -1.
    EXPECT_GE(winnerArgument, 0);
    EXPECT_TRUE(reply.hasRun());
    EXPECT_FALSE(reply(99));
}

TEST(OnceFlag, CompletionReleasesItsHandlerAfterRunning) {
    auto resource = std::make_shared<int>(1);
    std::weak_ptr<int> watch = resource;
    OnceCompletion<> done([resource] {});
    // The handler's capture is now the last owner, so the weak pointer shows when the handler is
    // destroyed.
    resource.reset();
    auto copy = done;  // copies share one handler
    EXPECT_FALSE(watch.expired());
    EXPECT_TRUE(copy());
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(done());
}
