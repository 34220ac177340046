#include "Platform/Processes/ProcessExitSource.h"

#include <cerrno>

#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Platform/Control/IOLoop.h"

namespace platform {

std::shared_ptr<ProcessExitSource> ProcessExitSource::make(int32_t pid, DispatchQueue queue,
                                                           std::function<void()> exited) {
    auto source = std::shared_ptr<ProcessExitSource>(new ProcessExitSource(std::move(queue), std::move(exited)));
    const int fd = pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
    if (fd < 0) {
        if (pid <= 0 || errno != ESRCH) return nullptr;
        source->fire();
        return source;
    }
    source->loopKey = detail::IOLoop::shared().watch(fd, EPOLLIN, [weak = source->weak_from_this()](uint32_t) {
        if (auto self = weak.lock()) self->fire();
    });
    return source;
}

ProcessExitSource::ProcessExitSource(DispatchQueue queue, std::function<void()> exited)
    : queue(std::move(queue)), exited(std::move(exited)) {}

ProcessExitSource::~ProcessExitSource() { cancel(); }

void ProcessExitSource::fire() {
    const uint64_t key = loopKey.exchange(0);
    if (key) detail::IOLoop::shared().close(key);
    queue.async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (self && !self->done.exchange(true)) self->exited();
    });
}

void ProcessExitSource::cancel() {
    done = true;
    const uint64_t key = loopKey.exchange(0);
    if (key) detail::IOLoop::shared().close(key);
}

}  // namespace platform
