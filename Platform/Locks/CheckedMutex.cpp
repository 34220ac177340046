/*
 * Wraps a mutex and records, per thread, the first one taken, so a blocking lock attempted while
 * one is recorded can stop the process before it waits. Taking and releasing update the record
 * whether or not checks are on.
 */
#include "Platform/Locks/CheckedMutex.h"

#include <atomic>
#include <string>

#include "Platform/Support/Fatal.h"

namespace platform {
namespace {

std::atomic<bool> checking{false};
// The checked mutex this thread holds, if any.
thread_local const CheckedMutex* held = nullptr;

}  // namespace

void CheckedMutex::lock() {
    if (checking.load(std::memory_order_relaxed) && held) {
        detail::fatalError("lock " + std::string(label) + " taken while " + std::string(held->name()) +
                           " is held");
    }
    mutex.lock();
    noteTaken();
}

bool CheckedMutex::try_lock() {
    if (!mutex.try_lock()) return false;
    noteTaken();
    return true;
}

void CheckedMutex::unlock() {
    // Cleared before the release, and only by the mutex that was recorded.
    if (held == this) held = nullptr;
    mutex.unlock();
}

void CheckedMutex::noteTaken() {
    if (!held) held = this;
}

void CheckedMutex::setChecking(bool on) {
    checking.store(on, std::memory_order_relaxed);
}

}  // namespace platform
