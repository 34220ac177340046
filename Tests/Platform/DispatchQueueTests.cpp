/*
 * Queues a hundred blocks from one thread and checks that they ran in order on another thread.
 */
#include "Platform/DispatchQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/DispatchWorkItem.h"
#include "Platform/ManualTimeScope.h"

using platform::DispatchQueue;
using platform::DispatchWorkItem;
using platform::ManualTimeScope;

TEST(DispatchQueue, RunsAsyncWorkInOrderOffTheCallersThread) {
    DispatchQueue queue("ordered");
    std::vector<int> order;
    std::atomic<bool> onCallerThread{false};
    auto caller = std::this_thread::get_id();
    for (int i = 0; i < 100; ++i) {
        queue.async([&, i] {
            // The vector needs no lock because the queue runs one block at a time.
            order.push_back(i);
            if (std::this_thread::get_id() == caller) onCallerThread = true;
        });
    }
    // An empty sync works as a barrier: it returns after the blocks queued before it.
    queue.sync([] {});
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_FALSE(onCallerThread);
    EXPECT_EQ(queue.label(), "ordered");
}
