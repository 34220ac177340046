#include "Fenwarden/PlatformUI/QtMainExecutor.h"

#include <QMetaObject>

namespace fenwarden {

QtMainExecutor::QtMainExecutor(QObject* parent) : QObject(parent) {}

void QtMainExecutor::requestDrain() {
    if (drainPosted.exchange(true)) return;
    QMetaObject::invokeMethod(this, &QtMainExecutor::drain, Qt::QueuedConnection);
}

void QtMainExecutor::drain() {
    // Cleared before draining: work queued while the drain runs must post again.
    drainPosted = false;
    platform::DispatchQueue::drainMain();
}

}  // namespace fenwarden
