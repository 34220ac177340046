/*
 * Turns blocked signals into queue work: a signalfd collects them, the I/O loop reports it
 * readable, and the source drains it and hands each signal number to the queue. The loop's key
 * ties a source to its watch, and giving that key back ends the watch.
 */
#include "Platform/Signals/SignalSource.h"


#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "Platform/Control/IOLoop.h"

namespace platform {
namespace {

sigset_t setOf(const std::vector<int>& signals) {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : signals) sigaddset(&set, signal);
    return set;
}

}  // namespace

void SignalSource::block(const std::vector<int>& signals) {
    const sigset_t set = setOf(signals);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::shared_ptr<SignalSource> SignalSource::make(const std::vector<int>& signals, DispatchQueue queue,
                                                 std::function<void(int signal)> handler) {
    const sigset_t set = setOf(signals);
    const int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) return nullptr;
    auto source = std::shared_ptr<SignalSource>(new SignalSource(std::move(queue), std::move(handler)));
    // The loop gets only a weak reference: a strong one would keep the source alive, and its
    // destructor, which ends the watch, would not run.
    source->loopKey = detail::IOLoop::shared().watch(fd, EPOLLIN, [weak = source->weak_from_this(), fd](uint32_t) {
        if (auto self = weak.lock()) self->readSignals(fd);
    });
    return source;
}

SignalSource::SignalSource(DispatchQueue queue, std::function<void(int)> handler)
    : queue(std::move(queue)), handler(std::move(handler)) {}

SignalSource::~SignalSource() { cancel(); }

void SignalSource::cancel() {
    // The exchange lets one caller alone close the key, so an explicit cancel followed by the
    // destructor closes once.
    const uint64_t key = loopKey.exchange(0);
    if (key) detail::IOLoop::shared().close(key);
}

void SignalSource::readSignals(int fd) {
    signalfd_siginfo info{};
    // Reads until the non-blocking descriptor has no more, since several signals may be pending at
    // one wakeup.
    while (::read(fd, &info, sizeof info) == ssize_t(sizeof info)) {
        // The work owns a copy of the handler because it may run after the source is gone.
        queue.async([handler = handler, signal = int(info.ssi_signo)] { handler(signal); });
    }
}

}  // namespace platform
