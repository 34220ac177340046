#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "Platform/Data/Bytes.h"

namespace platform {

// Processes kept open by their /proc folders, for the question a new flow
// asks again and again: does this process hold that socket on one of a few
// descriptors? A kept process is the one that was opened: once it ends,
// every answer about it is none, even when a later process gets its id.
//
// Its token is read once and again only when something it is made of may
// have changed: its executable (an exec), the owner of its /proc folder
// (its effective user and group, while it is dumpable), or the socket's
// owner is not the token's effective user. So a found socket costs its
// descriptor links and two status reads, not the process's texts. A socket
// seen on a descriptor while another was looked for (a program with several
// threads opens several at once) is looked for there first.
// The latest `limit` processes asked about are kept. Called from several
// threads; none waits for another's reads.
class OpenProcesses {
public:
    static constexpr size_t limit = 32;

    struct Held {
        uint64_t started = 0;  // microseconds since 1970, as `BootTime` gives them
        Bytes token;
        int descriptor = -1;
    };

    // Process `pid`, started at `started`, holding socket `inode`, owned by
    // `user`, on one of `descriptors`; empty when none holds it or the
    // process is gone.
    std::optional<Held> holding(int32_t pid, uint64_t started, std::span<const int> descriptors, uint64_t inode,
                                uint32_t user);
    // After `holding` answered nothing: whether process `pid` started at
    // `started` has ended; a process no longer kept counts as ended.
    bool ended(int32_t pid, uint64_t started);

private:
    struct Kept;
    // What the token was read against: a change asks for a new reading.
    struct Marks {
        bool hasExecutable = false;
        uint64_t device = 0;
        uint64_t inode = 0;
        uint32_t owner = 0;
        uint32_t group = 0;

        bool operator==(const Marks&) const = default;
    };

    // Where in `descriptors` the process holds `inode`, or -1; what the
    // links read show is noted in `process`.
    int holder(Kept& process, std::span<const int> descriptors, uint64_t inode);
    // The process kept for `pid`, opened anew when the one kept is not the
    // one started at `started`; none when no such process runs.
    std::shared_ptr<Kept> kept(int32_t pid, uint64_t started);
    std::shared_ptr<Kept> open(int32_t pid);
    void forget(const std::shared_ptr<Kept>& process);
    std::optional<Bytes> currentToken(Kept& process, uint32_t user);
    static std::optional<Marks> marksOf(int folder);

    std::mutex lock;
    std::vector<std::shared_ptr<Kept>> processes;  // guarded by `lock`, the latest asked about last
};

}  // namespace platform
