#include "Fenwarden/Support/AppTestTime.h"

#include <chrono>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>

namespace testsupport {

void AppTestTime::IdleLoop::requestDrain() {
    {
        std::lock_guard guard(lock);
        ++requests;
        posted.notify_all();
    }
    if (qtLoop) qtLoop->wakeUp();
}

AppTestTime::AppTestTime() {
    loop.qtLoop = QAbstractEventDispatcher::instance();
    platform::DispatchQueue::setMainExecutor(&loop);
}

AppTestTime::~AppTestTime() {
    // The scope's own main loop detaches the executor when it stops.
    settle();
}

void AppTestTime::advance(double seconds) {
    scope.advance(seconds);
    settle();
}

void AppTestTime::settle() {
    // A Qt event may queue main work and main work may post Qt events: repeat
    // until a round queues no main work.
    unsigned requestsBefore;
    do {
        requestsBefore = loop.requests;
        scope.settle();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    } while (loop.requests != requestsBefore);
}

bool AppTestTime::settleUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (true) {
        std::unique_lock guard(loop.lock);
        const unsigned seen = loop.requests;
        guard.unlock();
        settle();
        if (done()) return true;
        guard.lock();
        if (!loop.posted.wait_until(guard, deadline, [&] { return loop.requests != seen; })) return done();
    }
}

}  // namespace testsupport
