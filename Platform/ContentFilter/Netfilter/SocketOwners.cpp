/*
 * Finds the process that owns a network socket and answers with its audit token. The ends of a
 * flow become a socket inode, which is looked for in a cache, among recent owners of the same
 * user, among newly started processes, and last in the whole process listing. One entry answers at
 * once or reports itself unsettled; the other may run the full search under a time limit. `lock`
 * guards the cache and recent owners briefly, while `searching` is held for a whole search and
 * covers process facts and unread newcomers. Of several holders read, the one started first counts
 * as owner.
 */
#include "Platform/ContentFilter/Netfilter/SocketOwners.h"

#include <algorithm>
#include <array>
#include <utility>

#include "Platform/Processes/AuditToken.h"
#include "Platform/Processes/BootTime.h"
#include "Platform/Processes/OpenProcesses.h"
#include "Platform/Processes/Process.h"
#include "Platform/Time/Clock.h"

namespace platform {

namespace {

// Forebears looked at for an inherited socket, beyond which a chain is no
// fork of one program.
constexpr int mostForebears = 4;
// Facts kept of processes, far above what a machine runs at once.
constexpr size_t factsLimit = 32768;

// The descriptors a process started since the last listing is asked on at
// once: its first socket mostly takes the lowest number above the standard
// three, which come last: the first read of each link of a new process costs.
constexpr auto newcomerDescriptors = [] {
    // The shift by three wraps around: if there were 8 probes, the order would be 3, 4, 5, 6, 7,
    // 0, 1, 2.
    std::array<int, SocketOwners::atOnceProbes> descriptors{};
    for (size_t index = 0; index < descriptors.size(); ++index) {
        descriptors[index] = int((index + 3) % descriptors.size());
    }
    return descriptors;
}();

class ThisMachine final : public SocketOwners::System {
public:
    std::optional<uint64_t> socketInode(const SocketEnds& ends) override { return SocketSnapshot::inodeOf(ends); }
    std::vector<int32_t> processIDs() override { return listing.all(); }
    std::vector<int32_t> newProcessIDs() override { return listing.newer(); }
    // Each reading depends on the one before, so a process that vanishes midway gives no facts
    // instead of partial ones. The start time is converted as in `withToken`, which keeps the two
    // comparable.
    std::optional<SocketOwners::Facts> factsOf(int32_t pid) override {
        const auto process = Process::open(pid);
        const auto status = process ? process->status() : std::nullopt;
        const auto stat = status ? process->stat() : std::nullopt;
        if (!stat) return std::nullopt;
        return SocketOwners::Facts{status->effectiveUser, BootTime::startedMicroseconds(stat->startTicks),
                                   stat->parent};
    }
    // Reads less than `factsOf`; `newcomers` uses it to pass over other users' processes cheaply.
    std::optional<uint32_t> userOf(int32_t pid) override {
        const auto process = Process::open(pid);
        const auto status = process ? process->status() : std::nullopt;
        if (!status) return std::nullopt;
        return status->effectiveUser;
    }
    std::optional<SocketOwners::Holder> holder(int32_t pid) override {
        // Every fact through one handle: a process that ends meanwhile answers nothing.
        const auto process = Process::open(pid);
        if (!process) return std::nullopt;
        SocketOwners::Holder holder;
        // Both lists grow together, so the inode at an index is the one behind the descriptor at
        // that index. `descriptorOf` relies on this.
        for (const auto& [descriptor, link] : process->descriptorLinks()) {
            if (const auto inode = SocketSnapshot::socketInode(link)) {
                holder.socketInodes.push_back(*inode);
                holder.descriptors.push_back(descriptor);
            }
        }
        return withToken(*process, std::move(holder));
    }
    std::optional<SocketOwners::Holder> heldAmong(int32_t pid, uint64_t started, std::span<const int> descriptors,
                                                  uint64_t inode, uint32_t user) override {
        const auto held = kept.holding(pid, started, descriptors, inode, user);
        if (!held) return std::nullopt;
        // Names just the inode asked for, with its one descriptor, which `takeHeld` reads from the
        // front of the list.
        return SocketOwners::Holder{held->started, {inode}, held->token, {held->descriptor}};
    }
    bool ended(int32_t pid, uint64_t started) override { return kept.ended(pid, started); }

private:
    // The token and the start time of one reading, so that both name the same process.
    static std::optional<SocketOwners::Holder> withToken(const Process& process, SocketOwners::Holder holder) {
        // Without sockets there is nothing to own, so the token is not read; `add` takes nothing
        // from such a holder.
        if (holder.socketInodes.empty()) return holder;
        uint64_t startTicks = 0;
        const auto token = process.auditToken(&startTicks);
        if (!token) return std::nullopt;
        holder.token = *token;
        holder.started = BootTime::startedMicroseconds(startTicks);
        return holder;
    }

    OpenProcesses kept;
    ProcessListing listing;
};

bool holds(const SocketOwners::Holder& holder, uint64_t inode) {
    return std::find(holder.socketInodes.begin(), holder.socketInodes.end(), inode) != holder.socketInodes.end();
}

// When the inode is absent, the index equals the number of inodes, which lies past the descriptors
// too, and the answer is -1. `noteOwner` takes a negative number as no descriptor.
int descriptorOf(const SocketOwners::Holder& holder, uint64_t inode) {
    const auto at = std::find(holder.socketInodes.begin(), holder.socketInodes.end(), inode);
    const auto index = static_cast<size_t>(at - holder.socketInodes.begin());
    return index < holder.descriptors.size() ? holder.descriptors[index] : -1;
}

}  // namespace

SocketOwners::SocketOwners(std::shared_ptr<System> system, double limit, KeepsLateOwners keepsLateOwners)
    : system(std::move(system)), limit(limit), keepsLateOwners(std::move(keepsLateOwners)) {}

std::shared_ptr<SocketOwners::System> SocketOwners::standardSystem() { return std::make_shared<ThisMachine>(); }

// May block for a full search. A flow without a user is answered with a token of default words,
// without looking at any process.
std::optional<Bytes> SocketOwners::tokenFor(const SocketEnds& ends, std::optional<uint32_t> uid) {
    if (!uid) return AuditToken::make(AuditToken::Words{});
    const auto inode = system->socketInode(ends);
    if (!inode) return std::nullopt;
    return tokenOfSocket(*inode, *uid);
}

// Settled with no token means that no socket was found for these ends; unsettled means that the
// owner is still open and `tokenFor` has to search.
SocketOwners::AtOnce SocketOwners::tokenAtOnce(const SocketEnds& ends, std::optional<uint32_t> uid) {
    if (!uid) return {true, AuditToken::make(AuditToken::Words{})};
    const auto inode = system->socketInode(ends);
    if (!inode) return {true, std::nullopt};
    auto known = tokenOfSocketAtOnce(*inode, *uid);
    if (known.settled) return known;
    // Tried last because it needs the search lock and a fresh listing, while the steps before it
    // do not.
    if (auto token = newcomerHolder(*inode, *uid)) return {true, std::move(token)};
    return {};
}

// Does not take `searching`, so it can answer even while another thread runs a long search.
SocketOwners::AtOnce SocketOwners::tokenOfSocketAtOnce(uint64_t inode, uint32_t uid) {
    if (auto token = cached(inode)) return {true, std::move(token)};
    if (auto token = recentHolder(inode, uid)) return {true, std::move(token)};
    return {};
}

std::optional<Bytes> SocketOwners::tokenOfSocket(uint64_t inode, uint32_t uid) {
    // Set before waiting for the search lock, so time spent behind another search counts against
    // the limit.
    const double deadline = uptime() + limit;
    if (auto known = tokenOfSocketAtOnce(inode, uid); known.settled) return std::move(known.token);
    search(inode, uid);
    // The search ran to its end either way: what it found is dropped only
    // when nobody wants a late owner.
    if (uptime() > deadline && !(keepsLateOwners && keepsLateOwners())) return std::nullopt;
    return cached(inode);
}

// Asks recent owners, latest first, only on descriptors where they held sockets before. All share
// one budget: if it were 8 and two owners had 5 and 6 known descriptors, the first would be asked
// on 5, the second on 3, and a third not at all.
std::optional<Bytes> SocketOwners::recentHolder(uint64_t inode, uint32_t uid) {
    size_t probes = 0;
    // Walks a copy, so `lock` is not held during system reads and `forgetOwner` can erase from the
    // original meanwhile.
    for (const auto& owner : recentOf(uid)) {
        const size_t asked = std::min(owner.used.size(), atOnceProbes - probes);
        if (asked == 0) break;
        probes += asked;
        std::array<int, atOnceProbes> descriptors;
        for (size_t index = 0; index < asked; ++index) descriptors[index] = owner.used[index].descriptor;
        const auto held = system->heldAmong(owner.pid, owner.started, std::span(descriptors).first(asked), inode, uid);
        // A process that took over the id answers nothing: what it holds waits for a search.
        if (held) return takeHeld(owner, *held, inode, uid);
        // A stream of short-lived programs would leave the recent owners all ended.
        if (system->ended(owner.pid, owner.started)) forgetOwner(owner);
    }
    return std::nullopt;
}

std::optional<Bytes> SocketOwners::newcomerHolder(uint64_t inode, uint32_t uid) {
    // Trying instead of waiting keeps the at-once path from hanging behind a running search.
    std::unique_lock one(searching, std::try_to_lock);
    if (!one.owns_lock()) return std::nullopt;
    // Takes the newcomers away from the shared list. Without a token they are handed back below,
    // or the next search would miss them in its newcomer step.
    auto listed = listedNewcomers();
    std::optional<Bytes> token;
    // A larger crowd is not probed here at all but left to the search.
    if (listed.size() <= atOnceNewcomers) {
        for (int32_t pid : newcomers(listed, uid, {})) {
            const auto known = facts(pid);
            const auto held =
                known ? system->heldAmong(pid, known->started, newcomerDescriptors, inode, uid) : std::nullopt;
            if (!held) continue;
            const auto parent = forkingParent(pid);
            const auto parentFacts = parent ? facts(*parent) : std::nullopt;
            // The parent's start time is kept with its id, so a later question to the parent
            // cannot be answered by another process that took over the id. Zero stands for no
            // forking parent.
            const Recent owner{pid, uid, known->started, parent.value_or(0), parentFacts ? parentFacts->started : 0, {}};
            // Ends the loop even if the socket turns out to be inherited and no token comes back;
            // the search then settles it.
            token = takeHeld(owner, *held, inode, uid);
            break;
        }
    }
    // The search reads them whole.
    if (!token) unreadNewcomers = std::move(listed);
    return token;
}

std::optional<Bytes> SocketOwners::takeHeld(const Recent& owner, const Holder& held, uint64_t inode, uint32_t uid) {
    // A fork keeps descriptor numbers, so the parent is asked on this one number alone.
    const int descriptor = held.descriptors.front();
    // An inherited socket belongs to the first holder: a search finds it.
    if (mayBeInherited(owner, descriptor, inode) &&
        system->heldAmong(owner.forkingParent, owner.forkingParentStarted, std::span(&descriptor, 1), inode, uid)) {
        return std::nullopt;
    }
    // Only the socket asked about is cached. The owner then moves to the front of the recent ones,
    // with this descriptor noted for next time.
    Owners found;
    add(held, found);
    keep(found);
    noteOwner(owner, descriptor, inode);
    return held.token;
}

// A descriptor noted earlier with another socket has been reopened by the process itself, so it
// was not inherited. If 7 was noted with socket 100 and now holds 205, the parent is not asked; if
// 7 still holds 100, or the number was never noted, it may be.
bool SocketOwners::mayBeInherited(const Recent& owner, int descriptor, uint64_t inode) {
    if (!owner.forkingParent) return false;
    const auto used = std::find_if(owner.used.begin(), owner.used.end(),
                                   [descriptor](const Used& each) { return each.descriptor == descriptor; });
    return used == owner.used.end() || used->socket == inode;
}

// Keeps the order of `recentOwners`, latest first, and copies so that the lock is released before
// the caller reads any process.
std::vector<SocketOwners::Recent> SocketOwners::recentOf(uint32_t uid) {
    std::vector<Recent> recent;
    std::lock_guard guard(lock);
    recent.reserve(recentOwners.size());
    for (const auto& owner : recentOwners) {
        if (owner.user == uid) recent.push_back(owner);
    }
    return recent;
}

std::optional<Bytes> SocketOwners::cached(uint64_t inode) {
    std::lock_guard guard(lock);
    const auto found = owners.find(inode);
    if (found == owners.end()) return std::nullopt;
    return found->second.token;
}

void SocketOwners::search(uint64_t inode, uint32_t uid) {
    // One search at a time. It also protects `knownFacts` and `unreadNewcomers`, which have no
    // lock of their own, so the helpers that touch them must run under it.
    std::lock_guard one(searching);
    // The search waited for may have read the holder already, as each one caches more than the
    // socket it was after.
    if (cached(inode)) return;
    Owners found;
    // A program that opened sockets before mostly opens the next one too.
    std::vector<int32_t> recent;
    // Grows with each stage that fails and is passed on as already read, so later stages do not
    // read the same processes again.
    for (const auto& owner : recentOf(uid)) recent.push_back(owner.pid);
    int descriptor = -1;
    int32_t holder = firstHolder(recent, inode, found, descriptor);
    if (!holder) {
        const auto started = newcomers(listedNewcomers(), uid, recent);
        holder = firstHolder(started, inode, found, descriptor);
        recent.insert(recent.end(), started.begin(), started.end());
    }
    // The costly last resort: all processes, those of other users included, since a socket may be
    // held by a process that runs as someone else.
    if (!holder) holder = firstHolder(candidates(uid, recent), inode, found, descriptor);
    if (holder) {
        // The process found may have inherited the socket; `add` then prefers the forebear that
        // started earlier.
        addForebears(holder, inode, found);
        if (const auto known = facts(holder)) {
            const auto parent = forkingParent(holder);
            const auto parentFacts = parent ? facts(*parent) : std::nullopt;
            // Notes the process that was found holding the socket, not the forebear, because that
            // is the one likely to hold the next.
            noteOwner(Recent{holder, uid, known->started, parent.value_or(0), parentFacts ? parentFacts->started : 0, {}},
                      descriptor, inode);
        }
    }
    // Done even when no holder was found, as the sockets seen on the way spare later searches.
    keep(found);
}

// Stops at the first process that holds the socket and sets `descriptor` only then; 0 means none.
// Processes that can no longer be read are skipped.
int32_t SocketOwners::firstHolder(const std::vector<int32_t>& processes, uint64_t inode, Owners& found,
                                  int& descriptor) {
    for (int32_t pid : processes) {
        const auto holder = system->holder(pid);
        if (!holder) continue;
        addRead(pid, *holder, inode, found);
        if (holds(*holder, inode)) {
            descriptor = descriptorOf(*holder, inode);
            return pid;
        }
    }
    return 0;
}

// Climbs while each parent still holds the socket. If 100 forked 200, which forked 300, and all
// three hold it, finding 300 adds 200 and then 100, and 100 becomes the owner as the earliest
// started.
void SocketOwners::addForebears(int32_t pid, uint64_t inode, Owners& found) {
    for (int step = 0; step < mostForebears; ++step) {
        const auto parent = forkingParent(pid);
        if (!parent) return;
        const auto holder = system->holder(*parent);
        if (!holder || !holds(*holder, inode)) return;
        addRead(*parent, *holder, inode, found);
        pid = *parent;
    }
}

std::optional<int32_t> SocketOwners::forkingParent(int32_t pid) {
    const auto child = facts(pid);
    if (!child || child->parent <= 1) return std::nullopt;
    const auto parent = facts(child->parent);
    // A parent that runs as another user is more likely a launcher than a fork of the same
    // program. One that started after its child cannot be its parent: the id was taken over.
    if (!parent || parent->user != child->user || parent->started > child->started) return std::nullopt;
    return child->parent;
}

// What a process holds besides `inode` may have come from a parent not read,
// which would own it; such sockets wait for a search of their own.
void SocketOwners::addRead(int32_t pid, const Holder& holder, uint64_t inode, Owners& found) {
    if (!forkingParent(pid)) return add(holder, found);
    // The descriptors stay empty because `add` reads only the inodes, the start time and the
    // token.
    if (holds(holder, inode)) add(Holder{holder.started, {inode}, holder.token, {}}, found);
}

// Joins the newcomers left over from the at-once path with those started since. Both sources are
// emptied by this, so a caller that does not read them must put them back.
std::vector<int32_t> SocketOwners::listedNewcomers() {
    auto listed = std::exchange(unreadNewcomers, {});
    for (int32_t pid : system->newProcessIDs()) {
        // An id listed anew may be a process that took over a known one's.
        knownFacts.erase(pid);
        if (std::find(listed.begin(), listed.end(), pid) == listed.end()) listed.push_back(pid);
    }
    return listed;
}

std::vector<int32_t> SocketOwners::newcomers(const std::vector<int32_t>& listed, uint32_t uid,
                                             const std::vector<int32_t>& read) {
    std::vector<std::pair<int32_t, Facts>> mine;
    for (int32_t pid : listed) {
        // Other programs start all the time: only the user's are read further.
        if (system->userOf(pid) != uid) continue;
        // The user is compared again, because these facts come from another reading than the check
        // above.
        if (const auto fresh = facts(pid); fresh && fresh->user == uid) mine.emplace_back(pid, *fresh);
    }
    return newestFirst(std::move(mine), uid, read);
}

// Must follow `listedNewcomers` in a search: that call erases the facts of ids listed anew, which
// would otherwise be reused here for a process that took over a known id.
std::vector<int32_t> SocketOwners::candidates(uint32_t uid, const std::vector<int32_t>& read) {
    std::unordered_map<int32_t, Facts> listed;
    for (int32_t pid : system->processIDs()) {
        if (const auto known = knownFacts.find(pid); known != knownFacts.end()) {
            listed.emplace(pid, known->second);
        } else if (const auto fresh = system->factsOf(pid)) {
            listed.emplace(pid, *fresh);
        }
    }
    // Only the processes listed now, so a reused id is read afresh.
    knownFacts = std::move(listed);
    return newestFirst({knownFacts.begin(), knownFacts.end()}, uid, read);
}

// Puts the user's own processes first, and among them the latest started. For user 1000, a process
// 50 of theirs started at 10, 60 of theirs at 20 and 70 of another user at 99 come out as 60, 50,
// 70.
std::vector<int32_t> SocketOwners::newestFirst(std::vector<std::pair<int32_t, Facts>> listed, uint32_t uid,
                                               const std::vector<int32_t>& read) {
    std::erase_if(listed, [&read](const auto& entry) {
        return std::find(read.begin(), read.end(), entry.first) != read.end();
    });
    std::sort(listed.begin(), listed.end(), [uid](const auto& a, const auto& b) {
        const bool aSame = a.second.user == uid, bSame = b.second.user == uid;
        if (aSame != bSame) return aSame;
        if (a.second.started != b.second.started) return a.second.started > b.second.started;
        // Settles equal start times, so the order does not depend on the order of the map the
        // entries came from.
        return a.first > b.first;
    });
    std::vector<int32_t> pids;
    pids.reserve(listed.size());
    for (const auto& [pid, facts] : listed) pids.push_back(pid);
    return pids;
}

std::optional<SocketOwners::Facts> SocketOwners::facts(int32_t pid) {
    if (const auto known = knownFacts.find(pid); known != knownFacts.end()) return known->second;
    const auto read = system->factsOf(pid);
    // Failures are not remembered, so a process that could not be read is tried again next time.
    if (read) note(pid, *read);
    return read;
}

void SocketOwners::note(int32_t pid, const Facts& read) {
    // Searches that need no whole listing never drop the facts of ended processes.
    if (knownFacts.size() >= factsLimit) knownFacts.clear();
    knownFacts.emplace(pid, read);
}

void SocketOwners::noteOwner(Recent owner, int descriptor, uint64_t socket) {
    std::lock_guard guard(lock);
    const auto known = std::find_if(recentOwners.begin(), recentOwners.end(),
                                    [&owner](const Recent& each) { return each.pid == owner.pid; });
    if (known != recentOwners.end()) {
        // Same id and start time mean the same process, whose known descriptors carry over. A
        // different start time means that the id was taken over, and the old descriptors are
        // dropped.
        if (known->started == owner.started) owner.used = known->used;
        recentOwners.erase(known);
    }
    if (descriptor >= 0) {
        // The latest use goes first and a descriptor appears once: noting 9 with socket 205 turns
        // 7:100, 9:120 into 9:205, 7:100. When the list is too long, the one unused for longest
        // goes.
        std::erase_if(owner.used, [descriptor](const Used& each) { return each.descriptor == descriptor; });
        owner.used.insert(owner.used.begin(), Used{descriptor, socket});
        if (owner.used.size() > descriptorsKept) owner.used.pop_back();
    }
    // The front is the most recent owner, so what falls off the end is the one noted longest ago.
    recentOwners.insert(recentOwners.begin(), std::move(owner));
    if (recentOwners.size() > recentLimit) recentOwners.pop_back();
}

// The start time is matched too, so a newer process noted meanwhile under the same id stays.
void SocketOwners::forgetOwner(const Recent& owner) {
    std::lock_guard guard(lock);
    std::erase_if(recentOwners,
                  [&owner](const Recent& each) { return each.pid == owner.pid && each.started == owner.started; });
}

// The earliest start wins whatever the reading order: an inode read first from a holder started at
// 500 and then from one started at 300 ends up with the latter. On a tie the first one read stays.
void SocketOwners::add(const Holder& holder, Owners& found) {
    for (uint64_t inode : holder.socketInodes) {
        auto [entry, added] = found.try_emplace(inode, Owner{holder.started, holder.token});
        if (!added && holder.started < entry->second.started) entry->second = {holder.started, holder.token};
    }
}

void SocketOwners::keep(const Owners& found) {
    std::lock_guard guard(lock);
    // The cache is emptied as a whole when the new entries might not fit. Forgotten sockets are
    // merely searched for again, and the new entries go in afterwards, so the one just found is
    // kept.
    if (owners.size() + found.size() > cacheLimit) owners.clear();
    // The latest search knows the current holders.
    for (const auto& [inode, owner] : found) owners[inode] = owner;
}

}  // namespace platform
