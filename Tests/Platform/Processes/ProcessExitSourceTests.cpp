/*
 * Checks the one-time notice that a process has ended, with a blocked child that the tests end and
 * reap by hand. open gives a source for a process ID, arm ties a notice to a queue, and the exit
 * makes the notice run there unless cancel came first. The tests that count notices first run an
 * empty block through the queue, so that a late notice would be seen.
 */
#include "Platform/Processes/ProcessExitSource.h"

#include <cerrno>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "Support/BlockedChild.h"

namespace platform {
namespace {

class ProcessExitSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(child.pid, 0);
        int error = 0;
        source = ProcessExitSource::open(child.pid, &error);
        // ENOSYS comes from a kernel without the call and EPERM from a sandbox that forbids it.
        // Both skip the test; any other error fails it.
        if (!source && (error == ENOSYS || error == EPERM)) GTEST_SKIP() << "pidfd_open is refused here";
        ASSERT_TRUE(source) << error;
    }

    // Arms the source; the future is ready once the notice ran.
    std::future<void> armed() {
        auto notice = std::make_shared<std::promise<void>>();
        auto future = notice->get_future();
        // Only the first call sets the promise, since a second set_value would throw, but further
        // calls are still counted. The lambda shares ownership of the promise because the function
        // returns before the notice runs.
        source->arm(queue, [this, notice] {
            ++notices;
            if (notices == 1) notice->set_value();
        });
        return future;
    }

    BlockedChild child;
    std::shared_ptr<ProcessExitSource> source;
    DispatchQueue queue{"exit-source-test"};
    std::atomic<int> notices{0};
};

TEST_F(ProcessExitSourceTest, TheExitIsToldOnceOnTheQueue) {
    EXPECT_TRUE(source->alive());
    auto told = armed();
    child.end();
    ASSERT_EQ(told.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    child.reap();
    queue.sync([] {});
    EXPECT_EQ(notices, 1);
}

TEST_F(ProcessExitSourceTest, AProcessThatEndedBeforeArmingIsToldAtOnce) {
    child.end();
    child.awaitExit();
    // Until it is reaped the process still holds its ID, so the ID being in use does not count as
    // alive.
    EXPECT_FALSE(source->alive());  // exited, not yet reaped
    child.reap();
    EXPECT_FALSE(source->alive());
    auto told = armed();
    EXPECT_EQ(told.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST_F(ProcessExitSourceTest, ACancelledSourceTellsNothing) {
    armed();
    source->cancel();
    child.end();
    child.reap();
    queue.sync([] {});
    source.reset();
    EXPECT_EQ(notices, 0);
}

TEST_F(ProcessExitSourceTest, AnIdOfNoProcessGivesNoSource) {
    int error = 0;
    // The highest process ID Linux can give out is 4194304, so this sum belongs to no process, and
    // it still fits a 32-bit pid_t.
    EXPECT_EQ(ProcessExitSource::open(child.pid + 1000000000, &error), nullptr);
    EXPECT_NE(error, 0);
}

TEST_F(ProcessExitSourceTest, MadeForAProcessAlreadyGoneItTellsAtOnce) {
    const pid_t gone = child.pid;
    child.end();
    child.reap();
    auto notice = std::make_shared<std::promise<void>>();
    auto told = notice->get_future();
    // A null result means there is nothing left to watch, not that no notice will come: the
    // callback still runs on the queue.
    EXPECT_EQ(ProcessExitSource::make(gone, queue, [notice] { notice->set_value(); }), nullptr);
    EXPECT_EQ(told.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace platform
