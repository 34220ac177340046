#include "Fenwarden/PlatformUI/QtMainExecutor.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Dispatch/ManualTimeScope.h"

using fenwarden::QtMainExecutor;
using platform::DispatchQueue;

namespace {

// Counts the events Qt delivers to one object.
class EventCounter : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MetaCall) ++metaCalls;
        return false;
    }
    int metaCalls = 0;
};

// Turns Qt's event loop until `done` holds. The guard only ends a broken test
// that would otherwise hang; no result depends on it.
void runEventLoopUntil(const std::function<bool()>& done) {
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    poll.start(0);
    QTimer::singleShot(std::chrono::seconds(60), &loop, [&] {
        ADD_FAILURE() << "the event loop never got there";
        loop.quit();
    });
    loop.exec();
}

class QtMainExecutorTest : public ::testing::Test {
protected:
    QtMainExecutorTest() { DispatchQueue::setMainExecutor(&executor); }
    ~QtMainExecutorTest() override { DispatchQueue::setMainExecutor(nullptr); }

    platform::ManualTimeScope time;
    QtMainExecutor executor;
    const std::thread::id qtThread = std::this_thread::get_id();
};

}  // namespace

TEST_F(QtMainExecutorTest, MainWorkRunsOnTheQtThreadThroughTheEventLoop) {
    std::vector<std::string> ran;  // touched on the main thread only
    bool inEventLoop = false;
    auto note = [&](std::string what) {
        EXPECT_EQ(std::this_thread::get_id(), qtThread) << what;
        EXPECT_TRUE(inEventLoop) << what;
        ran.push_back(std::move(what));
    };

    DispatchQueue worker("worker");
    worker.async([&] { DispatchQueue::main().async([&] { note("from a worker"); }); });
    DispatchQueue::main().async([&] {
        note("from the main thread");
        DispatchQueue::main().async([&] { note("from main work"); });
    });
    DispatchQueue::main().asyncAfter(300, [&] { note("after 300 s"); });

    // The clock moves on a thread of its own: advancing waits for the main
    // work it releases, which only the event loop below can run.
    inEventLoop = true;
    std::thread clockHand([&] { time.advance(300); });
    runEventLoopUntil([&] { return ran.size() == 4; });
    clockHand.join();

    EXPECT_EQ(ran.size(), 4u);
    EXPECT_NE(std::find(ran.begin(), ran.end(), "after 300 s"), ran.end());
    EXPECT_NE(std::find(ran.begin(), ran.end(), "from main work"), ran.end());
}

TEST_F(QtMainExecutorTest, ABurstOfRequestsPostsOneEvent) {
    EventCounter counter;
    executor.installEventFilter(&counter);
    int ran = 0;

    DispatchQueue worker("worker");
    worker.async([&] {
        for (int i = 0; i < 10'000; ++i) DispatchQueue::main().async([&] { ++ran; });
    });
    worker.sync([] {});  // the burst is queued before the loop turns
    runEventLoopUntil([&] { return ran == 10'000; });

    EXPECT_EQ(ran, 10'000);
    EXPECT_EQ(counter.metaCalls, 1);
}
