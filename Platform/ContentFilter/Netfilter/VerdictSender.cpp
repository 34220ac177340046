/*
 * Writes netlink batches to the queue socket from one of two threads: the caller's own when
 * nothing is queued or in flight, otherwise a thread that lives as long as the object. Both share
 * `due`, `spare` and `sending` under `lock`, which is released around each send. Emptied buffers
 * return to the caller through `spare`.
 */
#include "Platform/ContentFilter/Netfilter/VerdictSender.h"

#include <sys/socket.h>

#include <linux/netlink.h>

#include <cerrno>
#include <cstring>

#include "Platform/Logging/Logger.h"

namespace platform {

namespace {

// Batches waiting for the sending thread, beyond which the packet thread waits too.
constexpr size_t dueLimit = 8;

const Logger& log() {
    static const Logger* const instance = new Logger("tech.tavrin.fenwarden", "netfilter");
    return *instance;
}

}  // namespace

VerdictSender::VerdictSender(int queueSocket) : queueSocket(queueSocket), thread([this] { run(); }) {}

VerdictSender::~VerdictSender() {
    {
        std::lock_guard guard(lock);
        ending = true;
    }
    waiting.notify_one();
    thread.join();
}

bool VerdictSender::toKernel(int fd, const Bytes& message) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
           static_cast<ssize_t>(message.size());
}

void VerdictSender::send(Bytes& batch, bool more) {
    if (batch.empty()) return;
    std::unique_lock guard(lock);
    // `sending` stands for a batch already popped from `due` but still being sent; without that
    // test this one could overtake it.
    if (!more && !sending && due.empty()) {
        guard.unlock();
        sendNow(batch);
        batch.clear();
        return;
    }
    // The packet thread reads no faster than the kernel takes verdicts.
    taken.wait(guard, [this] { return due.size() < dueLimit; });
    due.push_back(std::move(batch));
    batch = Bytes();
    if (!spare.empty()) {
        batch = std::move(spare.back());
        spare.pop_back();
    }
    guard.unlock();
    waiting.notify_one();
}

void VerdictSender::run() {
    std::unique_lock guard(lock);
    while (true) {
        waiting.wait(guard, [this] { return ending || !due.empty(); });
        // The wait ends with an empty queue only once `ending` is set; testing the queue, not the
        // flag, drains it first.
        if (due.empty()) return;
        Bytes batch = std::move(due.front());
        due.pop_front();
        sending = true;
        guard.unlock();
        // Popping already made room, so the packet thread may refill during this send: up to 8
        // batches due plus one in flight.
        taken.notify_one();
        sendNow(batch);
        batch.clear();
        guard.lock();
        sending = false;
        if (spare.size() < 4) spare.push_back(std::move(batch));
    }
}

void VerdictSender::sendNow(const Bytes& batch) const {
    if (!toKernel(queueSocket, batch)) {
        log().error("netfilter queue: verdicts not taken: %{public}s", std::strerror(errno));
    }
}

}  // namespace platform
