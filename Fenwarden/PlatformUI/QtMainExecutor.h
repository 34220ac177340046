#pragma once

#include <atomic>

#include <QObject>

#include "Platform/Dispatch/DispatchQueue.h"

namespace fenwarden {

// Runs the main dispatch queue on Qt's event loop, so dispatch work and Qt
// events share one thread and one order. Create it on the thread that runs the
// QApplication, and install it with `DispatchQueue::setMainExecutor` before any
// service exists; detach it before destroying it.
//
// `requestDrain()` comes from any thread, under dispatch locks: it only posts
// one queued invocation, and further requests until that invocation runs post
// nothing, so a burst of main work costs one event.
class QtMainExecutor final : public QObject, public platform::DispatchQueue::MainExecutor {
    Q_OBJECT

public:
    explicit QtMainExecutor(QObject* parent = nullptr);

    void requestDrain() override;

private:
    void drain();

    std::atomic<bool> drainPosted{false};
};

}  // namespace fenwarden
