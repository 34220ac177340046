#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "Platform/Dispatch/DispatchQueue.h"

namespace platform {

// Tells once, on `queue`, that a process ended. Backed by a pidfd, which
// turns readable when the process exits, on the platform's I/O loop. A
// process already gone when the source is made (ESRCH) is told at once.
class ProcessExitSource : public std::enable_shared_from_this<ProcessExitSource> {
public:
    // Empty when the process cannot be watched for another reason.
    static std::shared_ptr<ProcessExitSource> make(int32_t pid, DispatchQueue queue, std::function<void()> exited);
    ~ProcessExitSource();

    // No call of `exited` starts after it returns.
    void cancel();

private:
    ProcessExitSource(DispatchQueue queue, std::function<void()> exited);
    void fire();

    const DispatchQueue queue;
    const std::function<void()> exited;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> loopKey{0};
};

}  // namespace platform
