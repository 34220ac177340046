#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace platform {

// A non-recursive mutex that knows which thread holds it, so that a service
// whose members take their own lock can tell a caller that enters with the
// lock held (a certain deadlock) from one that waits its turn. Usable with
// `std::lock_guard` and `std::unique_lock`.
class OwnedMutex {
public:
    OwnedMutex() = default;
    OwnedMutex(const OwnedMutex&) = delete;
    OwnedMutex& operator=(const OwnedMutex&) = delete;

    void lock() {
        mutex.lock();
        holder.store(std::this_thread::get_id());
    }
    bool try_lock() {
        if (!mutex.try_lock()) return false;
        holder.store(std::this_thread::get_id());
        return true;
    }
    void unlock() {
        holder.store(std::thread::id());
        mutex.unlock();
    }

    bool heldByCurrentThread() const { return holder.load() == std::this_thread::get_id(); }

private:
    std::mutex mutex;
    std::atomic<std::thread::id> holder{};
};

}  // namespace platform
