/*
 * Checks that manual time runs main work on the test's own thread, and that settling follows a
 * chain from a Qt event to main work and back.
 */
#include "Fenwarden/Support/AppTestTime.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include <QMetaObject>
#include <QObject>

using platform::DispatchQueue;
using testsupport::AppTestTime;

TEST(AppTestTime, MainTimerFiresOnTheTestThreadWhenTimeAdvances) {
    AppTestTime time;
    std::optional<std::thread::id> firedOn;
    DispatchQueue::main().asyncAfter(300, [&] { firedOn = std::this_thread::get_id(); });

    time.advance(299.9);
    EXPECT_FALSE(firedOn);
    time.advance(0.1);
    EXPECT_EQ(firedOn, std::this_thread::get_id());
}

TEST(AppTestTime, SettleDeliversPostedEventsAndTheWorkTheyQueue) {
    AppTestTime time;
    QObject target;
    int step = 0;
    QMetaObject::invokeMethod(
        &target,
        [&] {
            step = 1;
            DispatchQueue::main().async([&] {
                QMetaObject::invokeMethod(&target, [&] { step = 2; }, Qt::QueuedConnection);
            });
        },
        Qt::QueuedConnection);

    // Needs two rounds: the first sets step to 1 and queues main work, the second runs that work
    // and delivers the event setting 2.
    time.settle();
    EXPECT_EQ(step, 2);
}
