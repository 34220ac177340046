#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Data/Bytes.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace platform {

// Tells when the entries of one folder change: a file written and closed,
// created, moved in or out, or removed. Backed by inotify on the platform's
// I/O loop; not recursive. Everything the owner is told runs on its queue.
class FolderWatch : public std::enable_shared_from_this<FolderWatch> {
public:
    // What changed in one batch of events.
    struct Batch {
        // The full paths of the entries named by the events, in their order,
        // repeats kept.
        std::vector<std::string> paths;
        // The kernel dropped events: anything may have changed.
        bool overflowed = false;
        // The folder itself was removed or moved away; the watch has ended.
        bool folderGone = false;

        bool operator==(const Batch&) const = default;
    };

    // `changed` runs once per batch the kernel hands over and says nothing
    // about which entries changed: the owner reads what it cares about again.
    // Empty when the folder cannot be watched (it does not exist, or inotify
    // is out of watches).
    static std::shared_ptr<FolderWatch> make(const std::filesystem::path& folder, DispatchQueue queue,
                                             std::function<void()> changed);
    // Gathers the events of `latency` seconds after the first one, on the
    // queue's clock, into one batch for `changed`.
    static std::shared_ptr<FolderWatch> gathering(const std::filesystem::path& folder, DispatchQueue queue,
                                                  double latency, std::function<void(const Batch&)> changed);
    ~FolderWatch();

    // The batch that the kernel's event records describe, paths inside
    // `folder`; a record cut short ends the reading.
    static Batch batchOf(const std::filesystem::path& folder, ByteSpan events);

    // Nothing more is told after it returns, unless a batch already runs.
    void cancel();

private:
    FolderWatch(std::filesystem::path folder, DispatchQueue queue, double latency,
                std::function<void(const Batch&)> changed);
    static std::shared_ptr<FolderWatch> start(const std::filesystem::path& folder, uint32_t events,
                                              std::shared_ptr<FolderWatch> watch);
    void readEvents(int fd);
    // On `queue`.
    void gather(const Batch& batch);
    void deliver();

    const std::filesystem::path folder;
    const DispatchQueue queue;
    const double latency;
    const std::function<void(const Batch&)> changed;
    std::atomic<uint64_t> loopKey{0};
    std::atomic<bool> cancelled{false};
    // Touched only on `queue`.
    Batch pending;
    bool batchOpen = false;
};

}  // namespace platform
