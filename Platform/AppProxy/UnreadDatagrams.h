#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/AppProxy/NEAppProxyFlow.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace platform {

class UnreadDatagrams;

// What the UDP flows of a DNS proxy hold of queries their provider has not
// read yet. A provider that falls behind must not let a flood of datagrams
// grow the daemon without end: each flow keeps at most `perFlow` and all
// flows together at most `inAll`, counted by weight (a datagram's bytes and
// the upkeep of holding it); past either bound the oldest queries go, in
// all whichever flow holds them.
class UnreadQueries {
public:
    struct Bounds {
        size_t perFlow = 0;
        size_t inAll = 0;
    };
    struct Counts {
        size_t held = 0;     // weight kept unread now
        size_t dropped = 0;  // datagrams let go unread at a bound
        bool operator==(const Counts&) const = default;
    };

    // What holding one datagram costs besides its bytes: its entry, its
    // endpoint and its buffer's header.
    static constexpr size_t datagramUpkeep = 128;

    explicit UnreadQueries(Bounds bounds) : bounds(bounds) {}

    static size_t weightOf(const NEAppProxyUDPFlow::Datagrams::value_type& datagram);
    Counts counts() const;

private:
    friend class UnreadDatagrams;

    // A flow's change, under that flow's lock: its oldest datagram's stamp
    // before and after, the weight it took and let go, and how many
    // datagrams it dropped. Answers whether the whole is above its bound.
    bool note(const std::weak_ptr<UnreadDatagrams>& flow, std::optional<uint64_t> oldestBefore,
              std::optional<uint64_t> oldestAfter, size_t taken, size_t letGo, size_t droppedCount);
    uint64_t nextStamp();
    // The flow that holds the oldest datagram of all while the whole is
    // above its bound; none otherwise.
    std::shared_ptr<UnreadDatagrams> oldestWhileAbove();
    // Drops the oldest datagrams of all until the whole is within its
    // bound; answers how many went. No flow's lock may be held.
    size_t dropOldestWhileAbove();
    // The first drops since nothing was held are logged.
    void logDropsOnce();

    const Bounds bounds;
    mutable std::mutex lock;
    Counts current;
    uint64_t stamps = 0;
    bool dropsLogged = false;
    // Each flow that holds datagrams, by the stamp of its oldest.
    std::map<uint64_t, std::weak_ptr<UnreadDatagrams>> holders;
};

// One UDP flow's datagrams between the host that receives them and the
// provider that reads them: a waiting read takes them, else they are kept
// (within the bounds of `UnreadQueries`) until the next read takes all of
// them. Ends once. Datagrams arrive on one thread, the host's; reads may
// come from any.
class UnreadDatagrams : public std::enable_shared_from_this<UnreadDatagrams> {
public:
    using Datagrams = NEAppProxyUDPFlow::Datagrams;
    using Reader = std::function<void(std::optional<Datagrams>, std::optional<int>)>;

    explicit UnreadDatagrams(std::shared_ptr<UnreadQueries> all) : all(std::move(all)) {}
    ~UnreadDatagrams();
    UnreadDatagrams(const UnreadDatagrams&) = delete;
    UnreadDatagrams& operator=(const UnreadDatagrams&) = delete;

    // A waiting reader with nothing kept before them takes them on this
    // thread, saving a hop per batch; otherwise they are kept.
    void add(Datagrams datagrams);
    // What is kept goes to `reader` on this thread, unless this thread runs
    // a reader already (its next read), which `queue` then serves, so that
    // reads never nest. With nothing kept the reader waits.
    void read(Reader reader, const DispatchQueue& queue);
    // What is kept goes; a waiting reader, and any later, learns the end.
    void end(const DispatchQueue& queue);

private:
    friend class UnreadQueries;

    struct Kept {
        NEAppProxyUDPFlow::Datagrams::value_type datagram;
        size_t weight = 0;
        uint64_t stamp = 0;
    };

    std::optional<uint64_t> oldestLocked() const;
    // Drops the oldest datagram; false when nothing is kept.
    bool dropOldest();
    // Takes what is kept, telling the whole; none when nothing is.
    std::optional<Datagrams> takeLocked();
    static void runReader(const Reader& reader, std::optional<Datagrams> datagrams);
    // Hands the end or what is kept to a waiting reader on `queue`.
    void passOnLocked(const DispatchQueue& queue);

    const std::shared_ptr<UnreadQueries> all;
    mutable std::mutex lock;
    std::deque<Kept> kept;
    size_t weight = 0;
    std::optional<Reader> waiting;
    bool ended = false;
    static thread_local bool insideReader;
};

}  // namespace platform
