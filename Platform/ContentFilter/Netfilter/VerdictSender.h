#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Data/Bytes.h"

namespace platform {

// Sends batches of verdicts to the netfilter queue, in the order given. The
// kernel passes each accepted packet on inside the send, and for a
// connection's first packet that is much of its handshake: so while the
// packet thread has more to read, a thread of its own sends for it; when
// there is nothing more, the packet thread sends itself and no thread wakes.
// Made and ended on the packet thread; `send` is called only there.
class VerdictSender {
public:
    explicit VerdictSender(int queueSocket);
    // Sends what waits, then ends its thread.
    ~VerdictSender();
    VerdictSender(const VerdictSender&) = delete;
    VerdictSender& operator=(const VerdictSender&) = delete;

    // Takes the batch and leaves `batch` empty, its room reused. `more`: the
    // caller has more to read, so the batch goes to the sending thread
    // (waiting while a few wait there already); otherwise it is sent at once
    // unless earlier batches are still on their way.
    void send(Bytes& batch, bool more);

    // One netlink message or batch to the kernel; false when it was not taken whole.
    static bool toKernel(int fd, const Bytes& message);

private:
    void run();
    void sendNow(const Bytes& batch) const;

    const int queueSocket;
    std::mutex lock;
    std::condition_variable waiting;  // for batches to send
    std::condition_variable taken;    // for room among them
    std::deque<Bytes> due;     // guarded by `lock`
    std::vector<Bytes> spare;  // guarded by `lock`: sent batches, emptied, their room kept
    bool sending = false;      // guarded by `lock`
    bool ending = false;       // guarded by `lock`
    std::thread thread;
};

}  // namespace platform
