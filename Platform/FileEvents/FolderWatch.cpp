#include "Platform/FileEvents/FolderWatch.h"

#include <cstring>
#include <utility>

#include <sys/epoll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "Platform/Control/IOLoop.h"

namespace platform {
namespace {

// Whole-file changes only: a write in progress is seen when it is closed, and
// an atomic replacement as the rename that ends it.
constexpr uint32_t entryEvents = IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr uint32_t selfEvents = IN_DELETE_SELF | IN_MOVE_SELF;
// The notice-only watch also counts a change of rights as a change.
constexpr uint32_t noticeEvents = entryEvents | selfEvents | IN_ATTRIB;

}  // namespace

std::shared_ptr<FolderWatch> FolderWatch::make(const std::filesystem::path& folder, DispatchQueue queue,
                                               std::function<void()> changed) {
    auto notice = [changed = std::move(changed)](const Batch&) { changed(); };
    return start(folder, noticeEvents, std::shared_ptr<FolderWatch>(new FolderWatch(folder, std::move(queue), 0,
                                                                                    std::move(notice))));
}

std::shared_ptr<FolderWatch> FolderWatch::gathering(const std::filesystem::path& folder, DispatchQueue queue,
                                                    double latency, std::function<void(const Batch&)> changed) {
    return start(folder, entryEvents | selfEvents,
                 std::shared_ptr<FolderWatch>(new FolderWatch(folder, std::move(queue), latency, std::move(changed))));
}

std::shared_ptr<FolderWatch> FolderWatch::start(const std::filesystem::path& folder, uint32_t events,
                                                std::shared_ptr<FolderWatch> watch) {
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return nullptr;
    if (inotify_add_watch(fd, folder.c_str(), events | IN_ONLYDIR) < 0) {
        ::close(fd);
        return nullptr;
    }
    watch->loopKey = detail::IOLoop::shared().watch(fd, EPOLLIN, [weak = watch->weak_from_this(), fd](uint32_t) {
        if (auto self = weak.lock()) self->readEvents(fd);
    });
    return watch;
}

FolderWatch::Batch FolderWatch::batchOf(const std::filesystem::path& folder, ByteSpan events) {
    const auto* bytes = reinterpret_cast<const char*>(events.data());
    const size_t length = events.size();
    FolderWatch::Batch batch;
    size_t offset = 0;
    while (offset + sizeof(inotify_event) <= length) {
        inotify_event event;
        std::memcpy(&event, bytes + offset, sizeof event);
        const size_t size = sizeof(inotify_event) + event.len;
        if (offset + size > length) break;
        if (event.mask & IN_Q_OVERFLOW) batch.overflowed = true;
        if (event.mask & (selfEvents | IN_IGNORED | IN_UNMOUNT)) batch.folderGone = true;
        if (event.len > 0) {
            const char* name = bytes + offset + sizeof(inotify_event);
            batch.paths.push_back((folder / std::string(name, strnlen(name, event.len))).string());
        }
        offset += size;
    }
    return batch;
}

FolderWatch::FolderWatch(std::filesystem::path folder, DispatchQueue queue, double latency,
                         std::function<void(const Batch&)> changed)
    : folder(std::move(folder)), queue(std::move(queue)), latency(latency), changed(std::move(changed)) {}

FolderWatch::~FolderWatch() { cancel(); }

void FolderWatch::cancel() {
    cancelled = true;
    const uint64_t key = loopKey.exchange(0);
    if (key) detail::IOLoop::shared().close(key);
}

void FolderWatch::readEvents(int fd) {
    alignas(inotify_event) char buffer[4096];
    Batch batch;
    bool any = false;
    for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0;) {
        any = true;
        Batch read = batchOf(folder, ByteSpan(reinterpret_cast<const uint8_t*>(buffer), size_t(count)));
        batch.paths.insert(batch.paths.end(), read.paths.begin(), read.paths.end());
        batch.overflowed |= read.overflowed;
        batch.folderGone |= read.folderGone;
    }
    if (!any) return;
    queue.async([weak = weak_from_this(), batch = std::move(batch)] {
        if (auto self = weak.lock()) self->gather(batch);
    });
}

void FolderWatch::gather(const Batch& batch) {
    pending.paths.insert(pending.paths.end(), batch.paths.begin(), batch.paths.end());
    pending.overflowed |= batch.overflowed;
    pending.folderGone |= batch.folderGone;
    if (std::exchange(batchOpen, true)) return;
    queue.asyncAfter(latency, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->deliver();
    });
}

void FolderWatch::deliver() {
    batchOpen = false;
    const Batch batch = std::exchange(pending, Batch{});
    if (!cancelled) changed(batch);
}

}  // namespace platform
