/*
 * Holds queries from their arrival until the provider reads them, and drops the oldest when one
 * flow, or all flows together, hold too much. A flow changes what it keeps under its own lock and
 * reports the change to the shared `UnreadQueries` while still holding it, so the order of locks
 * is the flow's first, then the shared one. Direct readers run, and other flows are trimmed, only
 * after the flow's lock is released.
 */
#include "Platform/AppProxy/UnreadDatagrams.h"

#include <iterator>
#include <utility>

#include "Platform/Logging/Logger.h"

namespace platform {

namespace {

const Logger& log() {
    static const Logger* const instance = new Logger("tech.tavrin.fenwarden", "dns-interception");
    return *instance;
}

}  // namespace

size_t UnreadQueries::weightOf(const NEAppProxyUDPFlow::Datagrams::value_type& datagram) {
    return datagram.first.size() + datagramUpkeep;
}

UnreadQueries::Counts UnreadQueries::counts() const {
    std::lock_guard guard(lock);
    return current;
}

// `holders` changes only when the flow's oldest stamp does. Datagrams added together share one
// stamp, so dropping the first of two leaves the flow's place as it was.
bool UnreadQueries::note(const std::weak_ptr<UnreadDatagrams>& flow, std::optional<uint64_t> oldestBefore,
                         std::optional<uint64_t> oldestAfter, size_t taken, size_t letGo, size_t droppedCount) {
    std::lock_guard guard(lock);
    if (oldestBefore != oldestAfter) {
        if (oldestBefore) holders.erase(*oldestBefore);
        if (oldestAfter) holders.emplace(*oldestAfter, flow);
    }
    current.held = current.held + taken - letGo;
    current.dropped += droppedCount;
    if (current.held == 0) dropsLogged = false;
    return current.held > bounds.inAll;
}

uint64_t UnreadQueries::nextStamp() {
    std::lock_guard guard(lock);
    return ++stamps;
}

std::shared_ptr<UnreadDatagrams> UnreadQueries::oldestWhileAbove() {
    std::lock_guard guard(lock);
    if (current.held <= bounds.inAll) return nullptr;
    // A flow that is going away leaves its place itself.
    for (const auto& [stamp, flow] : holders) {
        if (auto holder = flow.lock()) return holder;
    }
    return nullptr;
}

size_t UnreadQueries::dropOldestWhileAbove() {
    size_t dropped = 0;
    // Looks anew after each drop, as the next oldest may be another flow's. The shared lock is
    // free again when `dropOldest` takes the flow's; holding it would invert the order `add` uses
    // and could deadlock. A flow emptied meanwhile drops nothing and is not counted.
    while (const auto oldest = oldestWhileAbove()) {
        if (oldest->dropOldest()) ++dropped;
    }
    return dropped;
}

void UnreadQueries::logDropsOnce() {
    {
        std::lock_guard guard(lock);
        if (std::exchange(dropsLogged, true)) return;
    }
    log().error("dns interception: unread queries dropped, oldest first, at their bound (%zu bytes a flow, %zu in all)",
                bounds.perFlow, bounds.inAll);
}

thread_local bool UnreadDatagrams::insideReader = false;

UnreadDatagrams::~UnreadDatagrams() {
    // Gives the kept weight back; otherwise the shared total would stay too high for the remaining
    // flows.
    if (!kept.empty()) all->note({}, oldestLocked(), std::nullopt, 0, weight, 0);
}

void UnreadDatagrams::add(Datagrams datagrams) {
    std::optional<Reader> reader;
    bool above = false;
    size_t dropped = 0;
    {
        std::lock_guard guard(lock);
        if (ended) return;
        if (waiting && kept.empty()) {
            reader = std::exchange(waiting, std::nullopt);
        } else {
            const auto before = oldestLocked();
            const uint64_t stamp = all->nextStamp();
            size_t taken = 0;
            for (auto& datagram : datagrams) {
                const size_t each = UnreadQueries::weightOf(datagram);
                taken += each;
                kept.push_back({std::move(datagram), each, stamp});
            }
            weight += taken;
            size_t letGo = 0;
            // With a bound of 65536, queries of 40 bytes weigh 168 each: 390 fit (65520), and the
            // next makes 65688, so the oldest goes. A datagram heavier than the bound is itself
            // dropped, which leaves the flow empty.
            while (weight > all->bounds.perFlow) {
                letGo += kept.front().weight;
                weight -= kept.front().weight;
                kept.pop_front();
                ++dropped;
            }
            above = all->note(weak_from_this(), before, oldestLocked(), taken, letGo, dropped);
        }
    }
    // The lock is free here because a reader may ask for its next read, which takes it.
    if (reader) return runReader(*reader, std::move(datagrams));
    if (above) dropped += all->dropOldestWhileAbove();
    if (dropped) all->logDropsOnce();
}

void UnreadDatagrams::read(Reader reader, const DispatchQueue& queue) {
    std::optional<Datagrams> datagrams;
    {
        std::lock_guard guard(lock);
        // The flag belongs to the thread, not to this flow, so a read made inside another flow's
        // reader is queued too.
        if (insideReader || (kept.empty() && !ended)) {
            waiting = std::move(reader);
            passOnLocked(queue);
            return;
        }
        datagrams = takeLocked();
    }
    runReader(reader, std::move(datagrams));
}

void UnreadDatagrams::end(const DispatchQueue& queue) {
    std::lock_guard guard(lock);
    ended = true;
    // The result is discarded: this returns the weight, and the waiting reader then gets none,
    // which means the end.
    takeLocked();
    passOnLocked(queue);
}

std::optional<uint64_t> UnreadDatagrams::oldestLocked() const {
    if (kept.empty()) return std::nullopt;
    return kept.front().stamp;
}

bool UnreadDatagrams::dropOldest() {
    std::lock_guard guard(lock);
    if (kept.empty()) return false;
    const auto before = oldestLocked();
    const size_t letGo = kept.front().weight;
    kept.pop_front();
    weight -= letGo;
    all->note(weak_from_this(), before, oldestLocked(), 0, letGo, 1);
    return true;
}

std::optional<UnreadDatagrams::Datagrams> UnreadDatagrams::takeLocked() {
    if (kept.empty()) return std::nullopt;
    all->note({}, oldestLocked(), std::nullopt, 0, weight, 0);
    Datagrams taken;
    taken.reserve(kept.size());
    for (auto& each : kept) taken.push_back(std::move(each.datagram));
    kept.clear();
    weight = 0;
    return taken;
}

void UnreadDatagrams::runReader(const Reader& reader, std::optional<Datagrams> datagrams) {
    // Restoring the former value keeps the flag set for an outer reader when an inner one returns.
    const bool outer = std::exchange(insideReader, true);
    reader(std::move(datagrams), std::nullopt);
    insideReader = outer;
}

void UnreadDatagrams::passOnLocked(const DispatchQueue& queue) {
    if (!waiting || (kept.empty() && !ended)) return;
    // The datagrams are taken now, under the lock, so no later read or drop can touch them before
    // the queue runs.
    queue.async([reader = std::move(*waiting), datagrams = takeLocked()]() mutable {
        reader(std::move(datagrams), std::nullopt);
    });
    waiting.reset();
}

}  // namespace platform
