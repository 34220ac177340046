#pragma once

#include <condition_variable>
#include <mutex>

#include "Platform/Dispatch/DispatchQueue.h"

namespace platform::detail {

// A plain loop that owns the main queue: it sleeps until main work arrives and
// drains it, until stopped. The daemon runs one on its main thread forever.
class MainLoop final : public DispatchQueue::MainExecutor {
public:
    void requestDrain() override;

    // Runs on the calling thread, which becomes the main thread, until `stop()`.
    // `started` is called once the loop is the main queue's executor.
    void run(const std::function<void()>& started = nullptr);
    // May be called from any thread; `run` returns after the drain in progress.
    void stop();

private:
    std::mutex lock;
    std::condition_variable wake;
    bool drainRequested = false;
    bool stopping = false;
};

}  // namespace platform::detail
