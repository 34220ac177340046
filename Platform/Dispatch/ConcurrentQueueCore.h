#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

#include "Platform/Dispatch/QueueCore.h"

namespace platform::detail {

// Runs up to `width` items at the same time; the rest wait in queue order.
// `sync` work runs on the caller's thread at once, outside that bound.
class ConcurrentQueueCore final : public QueueCore {
public:
    ConcurrentQueueCore(std::string label, size_t width) : QueueCore(std::move(label)), width(width) {}

    void runSync(const std::function<void()>& work) override;

protected:
    void enqueue(std::function<void()> work) override;

private:
    void runWorker();

    const size_t width;
    std::mutex lock;
    std::deque<std::function<void()>> pending;
    size_t workers = 0;
};

}  // namespace platform::detail
