/*
 * Checks serial queues, cancellable work items, the bounded global queue and the main queue. Work
 * handed over with async runs later on another thread, while sync runs on the caller once earlier
 * work is done; the tests therefore use an empty sync as a barrier before they read what the work
 * wrote. Waiting on a queue the thread is already inside would never end, and the death tests
 * expect that to stop the process with a message. Main-queue work depends on a loop, which the
 * tests replace with a manual clock or a plugged executor.
 */
#include "Platform/Dispatch/DispatchQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "Platform/Dispatch/DispatchWorkItem.h"
#include "Platform/Dispatch/ManualTimeScope.h"

using platform::DispatchQueue;
using platform::DispatchWorkItem;
using platform::ManualTimeScope;

namespace {

// Tracks how many pieces of work run at the same time.
class Overlap {
public:
    void enter() {
        auto now = ++running;
        auto seen = most.load();
        // Raises most to now unless another thread has recorded more. A failed exchange reloads
        // seen, so the loop ends as soon as the stored value reaches now: with now at 3 and 4
        // stored meanwhile, it stops and leaves 4.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
    }
    void leave() { --running; }
    int highest() const { return most; }

private:
    std::atomic<int> running{0};
    std::atomic<int> most{0};
};

}  // namespace

TEST(DispatchQueue, RunsAsyncWorkInOrderOffTheCallersThread) {
    DispatchQueue queue("ordered");
    // Has no lock: the serial queue orders the writes, and the sync below comes before the reads.
    std::vector<int> order;
    std::atomic<bool> onCallerThread{false};
    auto caller = std::this_thread::get_id();
    for (int i = 0; i < 100; ++i) {
        queue.async([&, i] {
            order.push_back(i);
            if (std::this_thread::get_id() == caller) onCallerThread = true;
        });
    }
    // Returns only after the hundred items before it have run.
    queue.sync([] {});
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_FALSE(onCallerThread);
    EXPECT_EQ(queue.label(), "ordered");
}

TEST(DispatchQueue, SerialQueueRunsOneItemAtATimeFromManyThreads) {
    DispatchQueue queue("exclusive");
    Overlap overlap;
    int total = 0;  // guarded by the queue alone
    auto work = [&] {
        overlap.enter();
        ++total;
        overlap.leave();
    };
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        producers.emplace_back([&] {
            for (int i = 0; i < 250; ++i) {
                if (i % 10 == 0) {
                    // Every tenth call goes through sync and runs on the producer's own thread, so
                    // work on different threads must still exclude each other.
                    queue.sync(work);
                } else {
                    queue.async(work);
                }
            }
        });
    }
    for (auto& producer : producers) producer.join();
    queue.sync([] {});
    // Four producers with 250 items each. Overlapping increments could lose some and end below
    // 1000.
    EXPECT_EQ(total, 1000);
    EXPECT_EQ(overlap.highest(), 1);
}

TEST(DispatchQueue, SyncRunsOnTheCallerAfterEarlierWorkAndReturnsItsResult) {
    DispatchQueue queue("sync");
    std::vector<int> seen;
    queue.async([&] { seen.push_back(1); });
    auto caller = std::this_thread::get_id();
    auto [count, onCaller] = queue.sync([&] {
        seen.push_back(2);
        // The pair travels back through sync as its return value. The size is 2 only if the async
        // item ran first.
        return std::pair(seen.size(), std::this_thread::get_id() == caller);
    });
    EXPECT_EQ(count, 2u);
    EXPECT_TRUE(onCaller);
}

TEST(DispatchQueue, KnowsWhichQueuesTheThreadIsInside) {
    DispatchQueue outer("outer");
    DispatchQueue inner("inner");
    EXPECT_FALSE(outer.isCurrent());
    // innerInAsync starts out true, so finding it false later proves that the work really stored
    // an answer.
    std::atomic<bool> outerInAsync{false}, outerInSync{false}, innerInSync{false}, innerInAsync{true};
    outer.async([&] {
        outerInAsync = outer.isCurrent();
        innerInAsync = inner.isCurrent();
        inner.sync([&] {
            innerInSync = inner.isCurrent();
            // The thread entered inner from work on outer and is inside both, not just the
            // innermost.
            outerInSync = outer.isCurrent();
        });
    });
    // Waits for the async work, nested sync included, before the flags are read.
    outer.sync([] {});
    EXPECT_TRUE(outerInAsync);
    EXPECT_FALSE(innerInAsync);
    EXPECT_TRUE(innerInSync);
    EXPECT_TRUE(outerInSync);
    // A copy is another handle to the same queue, so it compares equal.
    EXPECT_EQ(outer, DispatchQueue(outer));
    EXPECT_FALSE(outer == inner);
}

TEST(DispatchQueue, QueuedWorkKeepsItsQueueAlive) {
    // Shared with the work, which may still be inside `release` when we wake.
    auto done = std::make_shared<std::binary_semaphore>(0);
    {
        // The only handle goes away at the end of this block, possibly before the work has
        // started.
        DispatchQueue queue("short-lived");
        queue.async([done] { done->release(); });
    }
    done->acquire();
}

TEST(DispatchQueueDeathTest, SyncOntoTheCurrentQueueIsCaught) {
    // The threadsafe style starts the test program afresh for the dying statement instead of only
    // forking. A forked child would have just the calling thread and none of the queues' workers.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DispatchQueue queue("block-log");
    EXPECT_DEATH(queue.sync([&] { queue.sync([] {}); }),
                 "sync onto dispatch queue \"block-log\" from work already running on it");
    // Here the failure happens on a worker thread. The outer sync keeps the statement from
    // finishing before that work has run.
    EXPECT_DEATH(
        {
            queue.async([&] { queue.sync([] {}); });
            queue.sync([] {});
        },
        "sync onto dispatch queue \"block-log\"");
}

TEST(DispatchQueueDeathTest, SyncBackThroughAChainOfSyncsIsCaught) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DispatchQueue first("first");
    DispatchQueue second("second");
    // The current queue is second when first is asked for again, so a check of the innermost queue
    // alone would miss the deadlock.
    EXPECT_DEATH(first.sync([&] { second.sync([&] { first.sync([] {}); }); }),
                 "sync onto dispatch queue \"first\"");
}

TEST(DispatchWorkItem, CancelledWorkNeverRuns) {
    DispatchQueue queue("items");
    std::atomic<int> ran{0};
    DispatchWorkItem cancelled([&] { ran += 1; });
    DispatchWorkItem kept([&] { ran += 10; });
    // Both items are already on their way when this runs, so cancelling must also work on queued
    // items.
    queue.async([&] { cancelled.cancel(); });  // cancelled by the work just before it
    queue.async(cancelled);
    queue.async(kept);
    queue.sync([] {});
    EXPECT_EQ(ran, 10);
    // Cancelling holds for direct calls too, not just for queued runs.
    cancelled.perform();
    EXPECT_EQ(ran, 10);
    // An item that has run may run again: 10 from the queue and 10 from here make 20.
    kept.perform();
    EXPECT_EQ(ran, 20);
}

TEST(DispatchWorkItem, CancellingReleasesTheWork) {
    auto resource = std::make_shared<int>(7);
    std::weak_ptr<int> watch = resource;
    DispatchWorkItem item([resource] {});
    // The item's closure now holds the only reference, so watch tells whether the closure still
    // exists.
    resource.reset();
    EXPECT_FALSE(watch.expired());
    item.cancel();
    EXPECT_TRUE(watch.expired());
}

TEST(DispatchQueue, GlobalRunsWorkInParallelWithinItsBound) {
    auto& global = DispatchQueue::global();
    // The bound expected of the global queue: one item per hardware thread, but at least four.
    // hardware_concurrency may return 0, which this covers as well.
    auto width = std::max(4u, std::thread::hardware_concurrency());
    // Shared with the work, which may still be inside a signal when the test wakes.
    struct Signals {
        explicit Signals(unsigned items) : allDone(items) {}
        std::latch bothRunning{2};
        std::latch finished{2};
        std::counting_semaphore<> gate{0};
        std::latch allDone;
        std::mutex lock;
        std::condition_variable startedChanged;
        unsigned started = 0;
        Overlap overlap;
    };
    // Three times the bound leaves plenty waiting: a width of 4 gives 12 items, of which 8 must
    // wait at first.
    auto signals = std::make_shared<Signals>(3 * width);

    // Two items that each wait for the other can only finish side by side.
    for (int i = 0; i < 2; ++i) {
        global.async([signals] {
            // Blocks until the other item arrives, so on a queue that ran one at a time the test
            // would hang here.
            signals->bothRunning.arrive_and_wait();
            signals->finished.count_down();
        });
    }
    signals->finished.wait();

    // Many blocked items: no more than the bound may start.
    for (unsigned i = 0; i < 3 * width; ++i) {
        global.async([signals] {
            signals->overlap.enter();
            {
                std::lock_guard guard(signals->lock);
                ++signals->started;
                signals->startedChanged.notify_all();
            }
            // Keeps the item inside the overlap until the test has seen the pool fill up.
            signals->gate.acquire();
            signals->overlap.leave();
            signals->allDone.count_down();
        });
    }
    {
        std::unique_lock guard(signals->lock);
        // No permit has been given yet, so every started item is still blocked, and reaching width
        // means that many are inside at once.
        signals->startedChanged.wait(guard, [&] { return signals->started >= width; });
    }
    // Enough permits for every item, including those that have not started.
    signals->gate.release(3 * width);
    signals->allDone.wait();
    // Checks both sides: fewer would mean unused width, more a broken bound.
    EXPECT_EQ(signals->overlap.highest(), static_cast<int>(width));
}

TEST(DispatchQueue, MainQueueRunsOnTheMainLoopsThread) {
    ManualTimeScope time;
    auto& main = DispatchQueue::main();
    EXPECT_FALSE(main.isCurrent());
    std::thread::id mainThread;
    std::atomic<bool> current{false};
    main.async([&] {
        mainThread = std::this_thread::get_id();
        current = main.isCurrent();
    });
    // Lets the queued main work finish before its results are read.
    time.settle();
    EXPECT_TRUE(current);
    EXPECT_NE(mainThread, std::this_thread::get_id());
    // Like any other queue, main runs sync work on the calling thread, even though its async work
    // runs elsewhere.
    EXPECT_EQ(main.sync([] { return std::this_thread::get_id(); }), std::this_thread::get_id());
    EXPECT_EQ(main.label(), "main");
}

namespace {

// An event loop that has not turned yet: it only notes that it was asked.
class IdleLoop : public DispatchQueue::MainExecutor {
public:
    // Only counts, so queued work stays put until the test drains it.
    void requestDrain() override { ++requests; }
    std::atomic<int> requests{0};
};

}  // namespace

TEST(DispatchQueue, PluggedMainExecutorDrainsOnItsThread) {
    IdleLoop loop;
    ManualTimeScope time;
    DispatchQueue::setMainExecutor(&loop);  // this thread is now the main thread
    EXPECT_TRUE(DispatchQueue::main().isCurrent());

    std::atomic<int> ran{0};
    DispatchQueue::main().async([&] { ++ran; });
    // At least one request is expected rather than an exact number.
    EXPECT_GT(loop.requests, 0);
    // Queuing onto main from the main thread must not run the work inline.
    EXPECT_EQ(ran, 0);
    DispatchQueue::drainMain();
    EXPECT_EQ(ran, 1);

    // Waiting for work to settle on the main thread runs main work itself,
    // including main work queued by other queues meanwhile.
    DispatchQueue worker("worker");
    // The worker's item comes due on the manual clock and then queues main work, so advance has to
    // drain main again after the worker has run.
    worker.asyncAfter(5, [&] { DispatchQueue::main().async([&] { ++ran; }); });
    time.advance(5);
    EXPECT_EQ(ran, 2);
    // loop is a local object, so the queue must let go of the pointer before the test returns.
    DispatchQueue::setMainExecutor(nullptr);
}

TEST(DispatchQueueDeathTest, SyncOntoMainThatCannotRunIsCaught) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(DispatchQueue::main().sync([] {}), "sync onto the main queue while no loop runs it");
    IdleLoop loop;
    // The executor is set only in the process that dies, so this one has nothing to undo.
    EXPECT_DEATH(
        {
            DispatchQueue::setMainExecutor(&loop);
            DispatchQueue::main().sync([] {});
        },
        "sync onto the main queue from the main thread");
}
