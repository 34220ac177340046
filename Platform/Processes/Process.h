#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

#include "Platform/Data/Bytes.h"
#include "Platform/Processes/ProcessStat.h"
#include "Platform/Storage/FileDescriptor.h"

namespace platform {

// One process, pinned by a descriptor of its /proc folder: every fact is
// read through that descriptor, so once the process is gone the reads fail
// rather than answer for a later process that got the same id.
//
//     auto process = platform::Process::open(pid);
//     auto token = process ? process->auditToken() : std::nullopt;
class Process {
public:
    // Empty when there is no such process (or /proc cannot be read).
    static std::optional<Process> open(int32_t pid);

    // The "stat" line of a process read in one go, without pinning it.
    static std::optional<ProcessStat> statOf(int32_t pid);
    // The ids of all processes, in the order /proc lists them.
    static std::vector<int32_t> allIDs();

    int32_t pid() const { return id; }
    int folder() const { return folderDescriptor.get(); }

    std::optional<ProcessStat> stat() const;
    std::optional<ProcessStatus> status() const;
    // Microseconds since 1970, against the pinned boot time.
    std::optional<uint64_t> started() const;

    // The running executable, opened for reading without blocking; empty
    // unless it is a regular file that can be opened.
    FileDescriptor openExecutable() const;
    // The executable's path as the kernel names it (a replaced file ends in
    // " (deleted)").
    std::optional<std::string> executablePath() const;

    // The audit token: effective user and group, real user and group, the
    // process id and its version; `startTicks`, when given, gets the start
    // time read with it.
    std::optional<Bytes> auditToken(uint64_t* startTicks = nullptr) const;
    // The version word of the current token; empty when the process is gone.
    std::optional<uint32_t> version() const;
    // A process's version: a digest of its start and its executable, so that
    // a reused id and an exec (which keeps id and start) both change it.
    static uint32_t version(uint64_t startTicks, const struct stat& executable);
    static uint32_t version(uint64_t startTicks, dev_t device, ino_t inode);

    // Each open descriptor's number and link target ("socket:[123]",
    // "/dev/net/tun" …), by ascending number.
    std::vector<std::pair<int, std::string>> descriptorLinks() const;
    // The link target of one descriptor; empty when it is not open.
    std::optional<std::string> descriptorLink(int descriptor) const;
    // The "fdinfo" text of one descriptor.
    std::optional<std::string> descriptorInfo(int descriptor) const;

    // A small text file of the process folder ("stat", "status" …).
    std::optional<std::string> readText(const char* name, size_t limit = 64 * 1024) const;

private:
    Process(int32_t pid, FileDescriptor folder) : id(pid), folderDescriptor(std::move(folder)) {}

    std::optional<struct stat> executableStatus() const;

    int32_t id;
    FileDescriptor folderDescriptor;
};

// Listings of the running processes from one open /proc, so that a later
// listing can ask only for what came since: the kernel gives out ids in turn
// (the last one given is in /proc/sys/kernel/ns_last_pid), wrapping round at
// the top, and /proc lists processes by ascending id, so the processes
// started since are those between the last id given then and now. One caller
// at a time.
class ProcessListing {
public:
    ProcessListing();
    ~ProcessListing();
    ProcessListing(const ProcessListing&) = delete;
    ProcessListing& operator=(const ProcessListing&) = delete;

    // Every process, as `Process::allIDs`.
    std::vector<int32_t> all();
    // The processes started since the last listing (every process at
    // first, or when the last id given cannot be read).
    std::vector<int32_t> newer();

private:
    // Reads on from where the stream stands: the ids above `above` up to
    // `upTo`, noting where the last one not above `lastGiven` was listed.
    void readRange(int32_t above, int32_t upTo, std::vector<int32_t>& ids);

    DIR* folder = nullptr;
    std::optional<int32_t> lastGiven;  // when the last listing began
    long resumeAt = 0;  // where an id not above `lastGiven` was listed
};

}  // namespace platform
