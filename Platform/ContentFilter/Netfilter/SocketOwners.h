#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "Platform/Data/Bytes.h"
#include "Platform/Processes/SocketSnapshot.h"

namespace platform {

// Finds the process behind a new flow, for the flow's audit token: the
// flow's socket by its ends (sock_diag), then the process holding that
// socket's inode. Holders found are kept by inode; a recent owner's next
// socket is found as `tokenAtOnce` finds it. On a miss the search reads
// descriptor tables one process at a time and stops at the first holder: the
// processes that owned the user's latest sockets, then the user's processes
// newest first (a program that just started is the likely sender of a socket
// never seen), then everybody else's, newest first. So what other users'
// processes hold costs a lookup nothing, and a large table of the same user
// costs only the lookups that reach it. The user's processes started since
// the last listing are read before every process is listed: on a busy
// machine the listing costs more than a new program's first socket should
// wait. Called on workers, from several at once.
//
// `tokenAtOnce` answers without a search, for the packet thread: a cached
// socket, or one on a descriptor where a recent owner of the user held one of
// its latest sockets (a program's next socket mostly takes a number one of
// its last ones freed, and a program with several threads has several such
// numbers; an owner found ended is asked no more); or, when at most `atOnceNewcomers` processes started since the
// last listing, one on a low descriptor of one of the user's among them (a
// new program's first socket mostly takes the lowest free number). It reads
// single descriptor links, the holder's token only once one matches, and
// never waits for a search under way; newcomers it did not find the holder
// among are left for the next search to read whole. This machine's system
// keeps the owners it asks about open (`OpenProcesses`): their tokens are
// read again only when they may have changed.
//
// A packet without an owner's uid comes from a kernel socket: its token
// names process 0 and user 0. Every other failure (no socket, no holder, a
// process gone mid-read, a lookup over `lookupLimit`) gives no token at all,
// never one of process 0, which would name the kernel. A search is never cut
// short, so a lookup over the limit has its answer at no further cost: it
// gives it while `keepsLateOwners` answers yes (the filter has programs to
// refuse, and a flow with no token is decided as no program's).
class SocketOwners {
public:
    static constexpr double lookupLimit = 0.05;
    // Recent owners find most new sockets without the cache, and every socket
    // of a busy host passes through it once: kept small, it holds what a
    // search found without growing with each connection made.
    static constexpr size_t cacheLimit = 4096;
    static constexpr size_t recentLimit = 16;
    // Descriptors kept per recent owner, and read at once over all of them.
    static constexpr size_t descriptorsKept = 16;
    static constexpr size_t atOnceProbes = 16;
    // Processes started since the last listing that `tokenAtOnce` asks at
    // most, each on its descriptors below `atOnceProbes`.
    static constexpr size_t atOnceNewcomers = 4;

    // A process as a scan reads it.
    struct Holder {
        uint64_t started = 0;  // start time, to tell the first of several holders
        std::vector<uint64_t> socketInodes;
        Bytes token;
        std::vector<int> descriptors;  // of each socket above, where known
    };
    // What orders the search: whose a process is, when it started and which
    // process started it.
    struct Facts {
        uint32_t user = 0;
        uint64_t started = 0;
        int32_t parent = 0;
    };

    // Where owners are read from: the kernel's sockets and /proc. Each call
    // may fail as processes and sockets come and go.
    class System {
    public:
        virtual ~System() = default;
        virtual std::optional<uint64_t> socketInode(const SocketEnds& ends) = 0;
        // The listings are asked one at a time.
        virtual std::vector<int32_t> processIDs() = 0;
        // The processes started since the last listing of either kind;
        // every process at first.
        virtual std::vector<int32_t> newProcessIDs() = 0;
        // Empty once the process is gone.
        virtual std::optional<Facts> factsOf(int32_t pid) = 0;
        // `Facts::user` alone, read without waiting for a process that is
        // being replaced by another program (an exec), as its start time can.
        virtual std::optional<uint32_t> userOf(int32_t pid) = 0;
        // Empty once it is gone; no token when it holds no socket.
        virtual std::optional<Holder> holder(int32_t pid) = 0;
        // As `holder` of the process started at `started`, with only socket
        // `inode` (owned by `user`) on one of `descriptors`; empty when none
        // holds it or that process is gone. Reads single descriptor links,
        // the token only once one matches.
        virtual std::optional<Holder> heldAmong(int32_t pid, uint64_t started, std::span<const int> descriptors,
                                                uint64_t inode, uint32_t user) = 0;
        // After `heldAmong` answered nothing: whether the process started at
        // `started` has ended (or its id is another's).
        virtual bool ended(int32_t pid, uint64_t started) = 0;
    };

    // What `tokenAtOnce` could tell: `settled` false when only a search can.
    struct AtOnce {
        bool settled = false;
        std::optional<Bytes> token;
    };

    // Asked, on the worker, only of a lookup that ran over the limit.
    using KeepsLateOwners = std::function<bool()>;

    // `limit`: seconds a lookup may take before it gives no token, unless
    // `keepsLateOwners` (none: never) wants what it found all the same.
    explicit SocketOwners(std::shared_ptr<System> system, double limit = lookupLimit,
                          KeepsLateOwners keepsLateOwners = nullptr);
    // sock_diag and /proc of this machine.
    static std::shared_ptr<System> standardSystem();

    // The token of the process that sent a flow's first packet; `uid` is the
    // owner's uid the queue gave, absent for kernel sockets.
    std::optional<Bytes> tokenFor(const SocketEnds& ends, std::optional<uint32_t> uid);
    AtOnce tokenAtOnce(const SocketEnds& ends, std::optional<uint32_t> uid);
    // The token of the process holding socket `inode` of user `uid`, for a
    // caller that found the socket already: a recent owner's descriptor
    // first, as `tokenAtOnce` reads it, and a search only when that misses.
    std::optional<Bytes> tokenOfSocket(uint64_t inode, uint32_t uid);
    // `tokenAtOnce` for a caller that found the socket already.
    AtOnce tokenOfSocketAtOnce(uint64_t inode, uint32_t uid);

private:
    struct Owner {
        uint64_t started = 0;
        Bytes token;
    };
    using Owners = std::unordered_map<uint64_t, Owner>;
    struct Used {
        int descriptor = -1;
        uint64_t socket = 0;  // the latest found there
    };
    struct Recent {
        int32_t pid = 0;
        uint32_t user = 0;
        uint64_t started = 0;  // to tell a later process given the same id
        int32_t forkingParent = 0;  // 0 when none that could have passed it sockets
        uint64_t forkingParentStarted = 0;
        std::vector<Used> used;  // where its latest sockets were found, latest first
    };

    std::optional<Bytes> cached(uint64_t inode);
    // Finds and keeps the holder of `inode`. A search is never cut short by
    // the time limit: what it read is kept for the next lookup.
    void search(uint64_t inode, uint32_t uid);
    // The token of a recent owner holding `inode` where one of its latest
    // sockets was, unless a forebear holds it too.
    std::optional<Bytes> recentHolder(uint64_t inode, uint32_t uid);
    // The token of a process of the user started since the last listing
    // that holds `inode` on a low descriptor, unless a forebear holds it too;
    // none while a search runs or when more processes started.
    std::optional<Bytes> newcomerHolder(uint64_t inode, uint32_t uid);
    // `owner`'s token now that it was found holding `inode` (`held`): kept,
    // and the owner noted; none when its parent may have passed it on and
    // holds it too, which only a search tells apart.
    std::optional<Bytes> takeHeld(const Recent& owner, const Holder& held, uint64_t inode, uint32_t uid);
    // Whether `inode` on `descriptor` of a recent owner may have come from its
    // parent across fork: not when another socket was found there since the
    // owner started, as its parent's would have stayed there from the fork.
    static bool mayBeInherited(const Recent& owner, int descriptor, uint64_t inode);
    std::vector<Recent> recentOf(uint32_t uid);
    // Reads `processes` in order until one holds `inode`, adding what each
    // holds to `found`; the holder's pid, or 0, and where it holds it.
    int32_t firstHolder(const std::vector<int32_t>& processes, uint64_t inode, Owners& found, int& descriptor);
    // Of several holders (a socket inherited across fork), the first
    // started: the holder's forebears that hold it too go into `found`.
    void addForebears(int32_t pid, uint64_t inode, Owners& found);
    // The parent of a process when it is of the same user and started
    // before, so that it may have passed its sockets on.
    std::optional<int32_t> forkingParent(int32_t pid);
    void addRead(int32_t pid, const Holder& holder, uint64_t inode, Owners& found);
    // The processes started since the last listing, with those `tokenAtOnce`
    // left for a search.
    std::vector<int32_t> listedNewcomers();
    // The user's processes among `listed`, newest first, but those read already.
    std::vector<int32_t> newcomers(const std::vector<int32_t>& listed, uint32_t uid, const std::vector<int32_t>& read);
    // Every process but those read already, the user's first, each group
    // newest first.
    std::vector<int32_t> candidates(uint32_t uid, const std::vector<int32_t>& read);
    static std::vector<int32_t> newestFirst(std::vector<std::pair<int32_t, Facts>> listed, uint32_t uid,
                                            const std::vector<int32_t>& read);
    std::optional<Facts> facts(int32_t pid);
    void note(int32_t pid, const Facts& read);
    // Moves the owner to the front of the recent ones, `descriptor` (holding
    // `socket`) first of its own.
    void noteOwner(Recent owner, int descriptor, uint64_t socket);
    void forgetOwner(const Recent& owner);
    static void add(const Holder& holder, Owners& found);
    void keep(const Owners& found);

    const std::shared_ptr<System> system;
    const double limit;
    const KeepsLateOwners keepsLateOwners;
    // One search at a time: one that waited for another finds its answer cached.
    std::mutex searching;
    // Guarded by `searching`: of the processes listed last and those read since.
    std::unordered_map<int32_t, Facts> knownFacts;
    // Guarded by `searching`: listed as started since, for a search to read.
    std::vector<int32_t> unreadNewcomers;
    std::mutex lock;
    Owners owners;                    // guarded by `lock`
    std::vector<Recent> recentOwners;  // guarded by `lock`, latest first
};

}  // namespace platform
