#include "Platform/Processes/ProcessExitSource.h"

#include <cerrno>
#include <csignal>
#include <utility>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Platform/Control/IOLoop.h"

namespace platform {

std::shared_ptr<ProcessExitSource> ProcessExitSource::open(pid_t pid, int* error) {
    const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        if (error) *error = errno;
        return nullptr;
    }
    return std::shared_ptr<ProcessExitSource>(new ProcessExitSource(pid, fd));
}

std::shared_ptr<ProcessExitSource> ProcessExitSource::make(pid_t pid, DispatchQueue queue,
                                                           std::function<void()> exited) {
    int error = 0;
    auto source = pid > 0 ? open(pid, &error) : nullptr;
    if (source) {
        source->arm(std::move(queue), std::move(exited));
    } else if (pid > 0 && error == ESRCH) {
        queue.async(std::move(exited));
    }
    return source;
}

ProcessExitSource::~ProcessExitSource() {
    cancel();
    // Never armed: the descriptor is still ours to close.
    if (!loopKey && !done.exchange(true)) ::close(fd);
}

bool ProcessExitSource::alive() const {
    if (::syscall(SYS_pidfd_send_signal, fd, 0, nullptr, 0) != 0 && errno == ESRCH) return false;
    // An exited process not yet reaped still takes signals; its pidfd is readable.
    pollfd ended{fd, POLLIN, 0};
    return ::poll(&ended, 1, 0) == 0;
}

void ProcessExitSource::arm(DispatchQueue queue, std::function<void()> ended) {
    notice = [queue = std::move(queue), ended = std::move(ended)] { queue.async(ended); };
    // A pidfd turns readable when its process ends; the loop owns it from now on.
    loopKey = detail::IOLoop::shared().watch(fd, EPOLLIN, [weak = weak_from_this()](uint32_t) {
        if (auto self = weak.lock()) self->fire();
    });
    // A notice that came before the key was stored could not stop the watch.
    if (done) stopWatching();
}

void ProcessExitSource::stopWatching() {
    if (const uint64_t key = loopKey.exchange(0)) detail::IOLoop::shared().close(key);
}

void ProcessExitSource::fire() {
    if (done.exchange(true)) return;
    stopWatching();
    notice();
}

void ProcessExitSource::cancel() {
    if (!loopKey) return;
    done = true;
    stopWatching();
}

}  // namespace platform
