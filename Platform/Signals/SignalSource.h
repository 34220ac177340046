#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Platform/Dispatch/DispatchQueue.h"

namespace platform {

// Signals delivered as ordinary work on a queue instead of interrupting
// whatever thread the kernel picks.
//
//     platform::SignalSource::block({SIGTERM, SIGINT});   // first thing in main
//     auto source = platform::SignalSource::make({SIGTERM, SIGINT}, DispatchQueue::main(),
//                                                [](int signal) { ... });
//
// A signal reaches the source only while every thread blocks it, so `block`
// must run before the process starts its first thread: threads inherit the
// mask of the thread that starts them.
class SignalSource : public std::enable_shared_from_this<SignalSource> {
public:
    // Blocks the signals in the calling thread.
    static void block(const std::vector<int>& signals);

    // Reads the signals from a signalfd on the platform's I/O loop and runs
    // `handler` with each on `queue`. Empty when the signalfd cannot be made.
    static std::shared_ptr<SignalSource> make(const std::vector<int>& signals, DispatchQueue queue,
                                              std::function<void(int signal)> handler);
    ~SignalSource();

    // Stops delivering; signals still blocked stay pending.
    void cancel();

private:
    SignalSource(DispatchQueue queue, std::function<void(int)> handler);
    void readSignals(int fd);

    const DispatchQueue queue;
    const std::function<void(int)> handler;
    std::atomic<uint64_t> loopKey{0};
};

}  // namespace platform
