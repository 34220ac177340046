#include "Platform/FileEvents/FolderWatch.h"

#include <utility>

#include <sys/epoll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "Platform/Control/IOLoop.h"

namespace platform {
namespace {

// Whole-file changes only: a write in progress is seen when it is closed, and
// an atomic replacement as the rename that ends it.
constexpr uint32_t watchedEvents = IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

std::shared_ptr<FolderWatch> FolderWatch::make(const std::filesystem::path& folder, DispatchQueue queue,
                                               std::function<void()> changed) {
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return nullptr;
    if (inotify_add_watch(fd, folder.c_str(), watchedEvents | IN_ONLYDIR) < 0) {
        ::close(fd);
        return nullptr;
    }
    auto watch = std::shared_ptr<FolderWatch>(new FolderWatch(std::move(queue), std::move(changed)));
    watch->loopKey = detail::IOLoop::shared().watch(fd, EPOLLIN, [weak = watch->weak_from_this(), fd](uint32_t) {
        if (auto self = weak.lock()) self->readEvents(fd);
    });
    return watch;
}

FolderWatch::FolderWatch(DispatchQueue queue, std::function<void()> changed)
    : queue(std::move(queue)), changed(std::move(changed)) {}

FolderWatch::~FolderWatch() { cancel(); }

void FolderWatch::cancel() {
    const uint64_t key = loopKey.exchange(0);
    if (key) detail::IOLoop::shared().close(key);
}

void FolderWatch::readEvents(int fd) {
    alignas(inotify_event) char buffer[4096];
    bool any = false;
    while (::read(fd, buffer, sizeof buffer) > 0) any = true;
    if (any) queue.async(changed);
}

}  // namespace platform
