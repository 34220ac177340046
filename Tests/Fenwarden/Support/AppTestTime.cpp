#include "Fenwarden/Support/AppTestTime.h"

#include <QCoreApplication>
#include <QEvent>

namespace testsupport {

AppTestTime::AppTestTime() {
    platform::DispatchQueue::setMainExecutor(&loop);
}

AppTestTime::~AppTestTime() {
    settle();
    platform::DispatchQueue::setMainExecutor(nullptr);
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

}  // namespace testsupport
