#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "Platform/Dispatch/DispatchQueue.h"

namespace platform {

// Tells when the entries of one folder change: a file written and closed,
// created, moved in or out, or removed. Backed by inotify on the platform's
// I/O loop; `changed` runs on `queue`, once per batch of events the kernel
// hands over, and says nothing about which entries changed: the owner reads
// what it cares about again.
class FolderWatch : public std::enable_shared_from_this<FolderWatch> {
public:
    // Empty when the folder cannot be watched (it does not exist, or inotify
    // is out of watches).
    static std::shared_ptr<FolderWatch> make(const std::filesystem::path& folder, DispatchQueue queue,
                                             std::function<void()> changed);
    ~FolderWatch();

    void cancel();

private:
    FolderWatch(DispatchQueue queue, std::function<void()> changed);
    void readEvents(int fd);

    const DispatchQueue queue;
    const std::function<void()> changed;
    std::atomic<uint64_t> loopKey{0};
};

}  // namespace platform
