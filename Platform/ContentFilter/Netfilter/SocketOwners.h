#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "Platform/Data/Bytes.h"
#include "Platform/Processes/SocketSnapshot.h"

namespace platform {

// Finds the process behind a new flow, for the flow's audit token: the
// flow's socket by its ends (sock_diag), then the process holding that
// socket's inode, from a cache of inodes and their holders that a scan of
// every process's descriptors fills. Called on workers, from several at once.
//
// A packet without an owner's uid comes from a kernel socket: its token
// names process 0 and user 0. Every other failure (no socket, no holder, a
// process gone mid-read, a lookup over `lookupLimit`) gives no token at all,
// never one of process 0, which would name the kernel.
class SocketOwners {
public:
    static constexpr double lookupLimit = 0.05;
    static constexpr size_t cacheLimit = 65536;
    static constexpr size_t recentLimit = 16;

    // A process as a scan reads it.
    struct Holder {
        uint64_t started = 0;  // start time, to tell the first of several holders
        std::vector<uint64_t> socketInodes;
        Bytes token;
    };

    // Where owners are read from: the kernel's sockets and /proc. Each call
    // may fail as processes and sockets come and go.
    class System {
    public:
        virtual ~System() = default;
        virtual std::optional<uint64_t> socketInode(const SocketEnds& ends) = 0;
        virtual std::vector<int32_t> processIDs() = 0;
        // The effective user of a process; empty once it is gone.
        virtual std::optional<uint32_t> userOf(int32_t pid) = 0;
        // Empty once it is gone; no token when it holds no socket.
        virtual std::optional<Holder> holder(int32_t pid) = 0;
    };

    // `limit`: seconds a lookup may take before it gives no token.
    explicit SocketOwners(std::shared_ptr<System> system, double limit = lookupLimit);
    // sock_diag and /proc of this machine.
    static std::shared_ptr<System> standardSystem();

    // The token of the process that sent a flow's first packet; `uid` is the
    // owner's uid the queue gave, absent for kernel sockets.
    std::optional<Bytes> tokenFor(const SocketEnds& ends, std::optional<uint32_t> uid);

private:
    struct Owner {
        uint64_t started = 0;
        Bytes token;
    };
    using Owners = std::unordered_map<uint64_t, Owner>;

    std::optional<Bytes> cached(uint64_t inode);
    // Scans the processes that held sockets lately, then those of `uid`,
    // then the others, until `inode` is
    // found; what it reads goes into the cache. A scan is never cut short by
    // the time limit: one that stopped there would start again from the same
    // processes next time and never reach the later ones.
    void rescan(uint64_t inode, uint32_t uid);
    Owners scan(const std::vector<int32_t>& processes);
    void noteHolder(int32_t pid);
    void keep(const Owners& found);

    const std::shared_ptr<System> system;
    const double limit;
    // One scan at a time: a scan that waited for another finds its answer cached.
    std::mutex scanning;
    std::vector<int32_t> recentHolders;  // guarded by `scanning`, latest first
    std::mutex lock;
    Owners owners;  // guarded by `lock`
};

}  // namespace platform
