#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/FileEvents/FolderWatch.h"
#include "Platform/Logging/Logger.h"

namespace platform {
class ProcessExitSource;
}

namespace fenwarden {

// Whether the sibling free edition protects the machine, so that this filter
// steps aside instead of fighting it: true exactly while the sibling's filter
// process is known, its "running" marker names that process, and its
// settings say it would protect. The sibling's files are only read.
//
// Everything but `protecting()` and the setting of `changed` runs on `queue`:
// the start, the folder's events and the process's exit. `lock` guards the
// flag and `changed`; `changed` is copied under it and called after, on
// `queue`.
class TamselWatch : public std::enable_shared_from_this<TamselWatch> {
public:
    static constexpr const char* siblingIdentifier = "tech.tavrin.fenwarden.tamsel.filter";
    // Events of this long after the first are read as one batch.
    static constexpr double eventLatency = 0.3;

    // Where the sibling keeps its files and where it is installed (build settings).
    struct Folders {
        std::filesystem::path data;
        std::filesystem::path install;

        static Folders standard();
    };

    // A running watch of one folder; destroying it stops the watch.
    class Stream {
    public:
        virtual ~Stream() = default;
    };

    // What the watch asks of the system; `standard()` asks the real one.
    class Neighbours {
    public:
        using Events = std::function<void(const platform::FolderWatch::Batch&)>;

        virtual ~Neighbours() = default;
        // Every process id, in the kernel's order.
        virtual std::vector<int32_t> allPIDs() = 0;
        // Whether the process that `pidfd` pins is the sibling's filter.
        virtual bool isSibling(int32_t pid, int pidfd) = 0;
        // Gathers the folder's events for `eventLatency` seconds into batches
        // on `queue`; none when the folder cannot be watched.
        virtual std::unique_ptr<Stream> watchFolder(const std::filesystem::path& folder,
                                                    const platform::DispatchQueue& queue, Events events) = 0;

        static Neighbours& standard(const std::filesystem::path& installFolder);
    };

    // The standard folders and system; used as it is only by stand-ins that
    // replace `start` and `protecting`.
    TamselWatch();
    TamselWatch(Folders folders, Neighbours& neighbours);
    virtual ~TamselWatch();

    static TamselWatch& shared();

    // Guards `changed` and the flag behind `protecting()`.
    std::mutex lock;
    // Runs on the watch's queue after each change of the flag.
    std::function<void()> changed;

    // Begins watching unless the watch is watching already; returns at once.
    // The watch must be owned by a `std::shared_ptr`.
    virtual void start();
    virtual bool protecting();

    // The sibling's settings, memory and running marker.
    std::filesystem::path configURL() const { return folders.data / "config.json"; }
    std::filesystem::path memoryURL() const { return folders.data / "memory.json"; }
    std::filesystem::path runningURL() const { return folders.data / "running"; }

    const platform::DispatchQueue queue{"tamsel-watch"};

private:
    // On `queue`.
    void watch();
    void fileEvents(const platform::FolderWatch::Batch& batch);
    void check();
    void search();
    void readSettings();
    void processEnded(const platform::ProcessExitSource* source);
    void update();
    // The entry of the watched ancestor that leads toward the data folder.
    std::optional<std::filesystem::path> nextTowardData() const;

    const Folders folders;
    Neighbours& neighbours;
    const platform::Logger log{"tech.tavrin.fenwarden", "tamsel"};

    // Touched only on `queue`.
    std::optional<int32_t> pid;
    std::shared_ptr<platform::ProcessExitSource> exit;
    std::unique_ptr<Stream> stream;
    std::optional<std::filesystem::path> watched;
    bool saysProtecting = false;
    bool filters = false;
    std::optional<std::string> unreadable;

    bool protects = false;  // guarded by `lock`
};

}  // namespace fenwarden
