/*
 * Keeps copies of each recorded carrier in up to two tables, one by endpoint and one by host, and
 * ties the copies together through the flow's UUID. recordCarrier fills the tables and also keeps
 * the first carrier seen for each hello; findCarrier, forgetCarriers and the pairing calls then
 * change or drop those entries. A change to a carrier with a flow has to reach both copies, which
 * is the work of updateCarriersIntoTunnelLocked. Old entries leave only in a sweep started by
 * recordCarrier, so lookups that care about age check it themselves. Times of carried names and
 * endpoints sit apart in carriedAt.
 */
#include <algorithm>

#include "FenwardenFilter/FilterState/FilterState.h"
#include "Platform/Time/Clock.h"

// Program flows carried into the tunnel, kept for a few seconds so that the
// VPN client's own flow can be paired with the program flow it carries.
// Everything here runs under `intoTunnelLock`.

namespace fenwarden {

namespace {

using Carrier = FilterState::Carrier;
using Carriers = std::map<std::string, std::vector<Carrier>>;

// The protocol is part of the key, so UDP and TCP to the same address and port give two keys, "udp
// A 443" and "tcp A 443". Without an address or a port there is no key, and listOf then finds no
// list.
std::optional<std::string> endpointKey(const std::optional<std::string>& address,
                                       const std::optional<std::string>& port, bool udp) {
    if (!address || !port) return std::nullopt;
    return std::string(udp ? "udp" : "tcp") + " " + *address + " " + *port;
}

bool isFresh(platform::Date at, platform::Date now) { return now.secondsSince(at) < FilterState::carrierWindow; }

// A carrier whose hello is unknown and no longer expected cannot be told
// apart by its hello, so it passes for any.
bool passesHello(const Carrier& carrier, const std::optional<platform::Bytes>& hello) {
    // With no hello to compare, every carrier passes. Otherwise an equal hello passes, and so does
    // an unknown one unless it is awaited: a carrier still waiting for its hello is turned down
    // until recordCarrier fills it in.
    return !hello || carrier.hello == hello || (!carrier.hello && !carrier.awaitsHello);
}

bool isFlow(const Carrier& carrier, const platform::UUID& flow) { return carrier.flow && *carrier.flow == flow; }

// Looks up without creating, where operator[] would leave an empty list behind. The pointer leads
// into the table itself, so it may be used only under the lock and until that entry is erased.
std::vector<Carrier>* listOf(Carriers& table, const std::optional<std::string>& name) {
    if (!name) return nullptr;
    const auto found = table.find(*name);
    return found == table.end() ? nullptr : &found->second;
}

// Past the bound, carriers whose hello is known or awaited go first: those
// can still be found by their hello random, the others only here.
void addCarrier(Carriers& table, const std::string& name, const Carrier& carrier) {
    auto& list = table[name];
    const bool full = list.size() >= FilterState::carriersPerList;
    list.push_back(carrier);
    if (!full) return;
    while (list.size() > FilterState::carriersPerList) {
        // The search starts at the oldest entry and includes the carrier just added. If the list
        // was full of carriers with neither a known nor an awaited hello and the new one has a
        // hello, the new one is what leaves; if none has one, the oldest leaves.
        auto leaving = std::find_if(list.begin(), list.end(),
                                    [](const Carrier& entry) { return entry.hello || entry.awaitsHello; });
        list.erase(leaving == list.end() ? list.begin() : leaving);
    }
}

// Replaces one entry at most, the last one added for the flow, and adds nothing when the flow is
// not in the list. Callers that need a new entry must use addCarrier.
void replaceNewest(std::vector<Carrier>* list, const Carrier& carrier, const platform::UUID& flow) {
    if (!list) return;
    const auto found = std::find_if(list->rbegin(), list->rend(), [&flow](const Carrier& entry) { return isFlow(entry, flow); });
    if (found != list->rend()) *found = carrier;
}

Carrier fromIdentity(const std::optional<AppIdentity>& identity) {
    Carrier carrier;
    if (!identity) return carrier;
    carrier.program = identity->program();
    carrier.bundle = identity->bundle;
    carrier.shown = identity->shown();
    carrier.own = identity->isOwn();
    return carrier;
}

}  // namespace

// Searches the endpoint table first, then the host table, newest entry first. The result points at
// one of the two copies: writing through it leaves the other unchanged, so callers copy it, change
// the copy and hand that to updateCarriersIntoTunnelLocked.
Carrier* FilterState::flowsCarrierLocked(const platform::UUID& flow, const std::optional<std::string>& key,
                                         const std::optional<std::string>& host) {
    for (auto* list : {listOf(intoTunnel, key), listOf(intoTunnelHosts, host)}) {
        if (!list) continue;
        const auto found = std::find_if(list->rbegin(), list->rend(), [&flow](const Carrier& entry) { return isFlow(entry, flow); });
        if (found != list->rend()) return &*found;
    }
    return nullptr;
}

// The lists are chosen by the names stored in the carrier, not by those the caller asked with, so
// both copies are reached even when the caller knew only the host or only the endpoint.
void FilterState::updateCarriersIntoTunnelLocked(const Carrier& carrier, const platform::UUID& flow) {
    replaceNewest(listOf(intoTunnel, carrier.key), carrier, flow);
    replaceNewest(listOf(intoTunnelHosts, carrier.host), carrier, flow);
}

void FilterState::sweepCarriersLocked(platform::Date now) {
    for (Carriers* table : {&intoTunnel, &intoTunnelHosts}) {
        for (auto entry = table->begin(); entry != table->end();) {
            std::erase_if(entry->second, [now](const Carrier& carrier) { return !isFresh(carrier.at, now); });
            // Erasing returns the next entry, so the loop goes on without touching the erased one.
            // Emptied lists must go, since recordCarrier counts names, not carriers, when it
            // decides whether to sweep.
            entry = entry->second.empty() ? table->erase(entry) : std::next(entry);
        }
    }
    std::erase_if(carriedAt, [now](const auto& entry) { return !isFresh(entry.second, now); });
    std::erase_if(helloSeen, [now](const auto& entry) { return !isFresh(entry.second.at, now); });
    // If more than hellosBound fresh hellos remain, only the newest half of the bound is kept:
    // with a bound of 100 and 101 entries, 50 stay. Cutting well below the bound leaves room
    // before the next cut.
    if (helloSeen.size() > hellosBound) {
        std::vector<std::pair<platform::Date, platform::Bytes>> newestFirst;
        for (const auto& [hello, seen] : helloSeen) newestFirst.emplace_back(seen.at, hello);
        std::sort(newestFirst.begin(), newestFirst.end(), std::greater<>());
        for (size_t index = hellosBound / 2; index < newestFirst.size(); ++index) helloSeen.erase(newestFirst[index].second);
        // Remembered because a hello missing from helloSeen proves nothing after a cut;
        // isUncarriedHello answers false until this time is no longer fresh.
        helloOverflowAt = now;
    }
    intoTunnelSwept = now;
}

// Records a flow's carrier, or completes the one already there when a later call knows more. For
// an existing carrier only a missing key, host or hello is filled in; its time, program and
// forebears stay as first recorded. A call with neither a full endpoint nor a host is dropped, as
// there would be no table to put it in.
void FilterState::recordCarrier(const std::optional<std::string>& address, const std::optional<std::string>& port,
                                bool udp, const std::optional<AppIdentity>& identity,
                                const std::optional<std::string>& host, const std::optional<platform::Bytes>& hello,
                                bool helloRead, const std::optional<platform::UUID>& flow, platform::Date now,
                                const std::vector<Forebear>& forebears, const std::optional<std::string>& launchedBy,
                                bool probe) {
    const auto key = endpointKey(address, port, udp);
    if (!key && !host) return;
    std::lock_guard guard(intoTunnelLock);
    // The size test keeps small tables from being swept at all, and the one-second gap keeps a
    // burst of flows from walking the whole tables on every call.
    if (intoTunnel.size() + intoTunnelHosts.size() + helloSeen.size() > sweepAbove &&
        now.secondsSince(intoTunnelSwept) > 1) {
        sweepCarriersLocked(now);
    }
    Carrier recorded;
    if (Carrier* existing = flow ? flowsCarrierLocked(*flow, key, host) : nullptr) {
        const Carrier before = *existing;
        Carrier after = before;
        if (!after.key && key) after.key = key;
        if (!after.host && host) after.host = host;
        if (!after.hello && hello) after.hello = hello;
        // Also applies when the hello was read but gave no value. The carrier then has no hello
        // and expects none, so passesHello lets it match any.
        if (helloRead) after.awaitsHello = false;
        if (after != before) {
            updateCarriersIntoTunnelLocked(after, *flow);
            // The update above only replaces entries. A key or host learned just now has no copy
            // of this flow in its table yet, so one is added there.
            if (!before.key && after.key) addCarrier(intoTunnel, *after.key, after);
            if (!before.host && after.host) addCarrier(intoTunnelHosts, *after.host, after);
        }
        recorded = std::move(after);
    } else {
        recorded = fromIdentity(identity);
        recorded.at = now;
        recorded.flow = flow;
        recorded.host = host;
        recorded.key = key;
        recorded.udp = udp;
        recorded.hello = hello;
        recorded.forebears = forebears;
        recorded.launchedBy = launchedBy;
        recorded.probe = probe;
        if (key) addCarrier(intoTunnel, *key, recorded);
        if (host) addCarrier(intoTunnelHosts, *host, recorded);
    }
    // The first carrier seen with a hello keeps it; a later one with the same hello changes
    // neither the record nor its time. The record is a snapshot and does not follow later updates
    // in the two tables.
    if (hello && !helloSeen.contains(*hello)) helloSeen.emplace(*hello, HelloSeen{now, recorded});
}

// Marks the flow's carrier as awaiting its hello; nothing is returned. From then on passesHello
// rejects it for a given hello until recordCarrier supplies that hello or reports it read. A
// carrier with a known hello is left alone.
void FilterState::findCarrier(const platform::UUID& flow, const std::optional<std::string>& address,
                              const std::optional<std::string>& port, bool udp,
                              const std::optional<std::string>& host) {
    const auto key = endpointKey(address, port, udp);
    std::lock_guard guard(intoTunnelLock);
    Carrier* existing = flowsCarrierLocked(flow, key, host);
    if (!existing || existing->hello || existing->awaitsHello) return;
    Carrier awaiting = *existing;
    awaiting.awaitsHello = true;
    updateCarriersIntoTunnelLocked(awaiting, flow);
}

// Removes every entry of the flow under the given names and under the names stored in its carrier,
// which may include one the caller lacks. Entries in helloSeen and carriedAt stay until a sweep.
void FilterState::forgetCarriers(const platform::UUID& flow, const std::optional<std::string>& address,
                                 const std::optional<std::string>& port, bool udp,
                                 const std::optional<std::string>& host) {
    const auto key = endpointKey(address, port, udp);
    std::lock_guard guard(intoTunnelLock);
    const Carrier* existing = flowsCarrierLocked(flow, key, host);
    if (!existing) return;
    const auto forget = [&flow](Carriers& table, const std::optional<std::string>& name) {
        if (!name) return;
        const auto found = table.find(*name);
        if (found == table.end()) return;
        std::erase_if(found->second, [&flow](const Carrier& entry) { return isFlow(entry, flow); });
        if (found->second.empty()) table.erase(found);
    };
    // Copied before the first removal, because existing points into one of the lists that forget
    // is about to change.
    const auto carrierKey = existing->key;
    const auto carrierHost = existing->host;
    forget(intoTunnel, key);
    if (carrierKey != key) forget(intoTunnel, carrierKey);
    forget(intoTunnelHosts, host);
    if (carrierHost != host) forget(intoTunnelHosts, carrierHost);
}

// Notes the names if there are any, otherwise the endpoint. Both share one map, which
// wasCarriedIntoTunnelLocked searches by either. The key can be dereferenced because address and
// port are plain strings here and always give one.
void FilterState::noteCarried(const std::string& address, const std::string& port, bool udp,
                              const std::vector<std::string>& names, platform::Date now) {
    const auto key = endpointKey(address, port, udp);
    std::lock_guard guard(intoTunnelLock);
    if (names.empty()) {
        carriedAt[*key] = now;
        return;
    }
    for (const auto& name : names) carriedAt[name] = now;
}

bool FilterState::wasCarriedIntoTunnelLocked(const std::optional<std::string>& name, platform::Date since) const {
    if (!name) return false;
    const auto found = carriedAt.find(*name);
    return found != carriedAt.end() && found->second >= since;
}

// True if either the endpoint or the name was noted within freshlyCarriedWindow. A sweep drops
// entries by carrierWindow, so that one limits how far back this can look.
bool FilterState::isFreshlyCarried(const std::optional<std::string>& address, const std::optional<std::string>& port,
                                   bool udp, const std::optional<std::string>& name, platform::Date now) {
    const auto key = endpointKey(address, port, udp);
    const platform::Date since = now.adding(-freshlyCarriedWindow);
    std::lock_guard guard(intoTunnelLock);
    return wasCarriedIntoTunnelLocked(key, since) || wasCarriedIntoTunnelLocked(name, since);
}

// Returns a copy of the carrier added last for the endpoint, whatever its age or pairing, so it
// can be older than carrierWindow if no sweep has run since.
std::optional<Carrier> FilterState::lastCarrier(const std::string& address, const std::string& port, bool udp) {
    const auto key = endpointKey(address, port, udp);
    std::lock_guard guard(intoTunnelLock);
    const auto* list = listOf(intoTunnel, key);
    if (!list || list->empty()) return std::nullopt;
    return list->back();
}

bool FilterState::awaitsHello(const std::string& address, const std::string& port, bool udp, platform::Date now) {
    const auto key = endpointKey(address, port, udp);
    std::lock_guard guard(intoTunnelLock);
    const auto* list = listOf(intoTunnel, key);
    if (!list) return false;
    std::set<std::string> hosts;
    for (const auto& carrier : *list) {
        if (!carrier.paired && isFresh(carrier.at, now) && carrier.host) hosts.insert(*carrier.host);
    }
    // The endpoint alone is ambiguous once fresh unpaired carriers name two different hosts. Two
    // carriers for host a give one set entry and false; one for a and one for b give true.
    // Carriers without a host do not count.
    return hosts.size() >= 2;
}

// Tries three steps: an unpaired carrier of the host, an unpaired one of the endpoint, then any
// usable one, paired or not. The first two take the carrier, so that a second flow to the same
// host gets the next newest; the last takes nothing.
std::optional<Carrier> FilterState::pairHello(const std::optional<std::string>& host,
                                              const std::optional<std::string>& address,
                                              const std::optional<std::string>& port, bool udp,
                                              const std::optional<platform::Bytes>& hello, platform::Date now) {
    const auto key = endpointKey(address, port, udp);
    std::lock_guard guard(intoTunnelLock);
    const auto usable = [&](const Carrier& carrier) { return isFresh(carrier.at, now) && passesHello(carrier, hello); };
    const auto pairIn = [&](std::vector<Carrier>* list, bool sameProtocol) -> std::optional<Carrier> {
        if (!list) return std::nullopt;
        for (auto entry = list->rbegin(); entry != list->rend(); ++entry) {
            // The protocol needs checking only in the host table, where UDP and TCP carriers share
            // a list. Endpoint keys already hold it.
            if (entry->paired || (sameProtocol && entry->udp != udp) || !usable(*entry)) continue;
            entry->paired = true;
            Carrier paired = *entry;
            // Stored in place; one with a flow is also updated in the other table.
            if (paired.flow) updateCarriersIntoTunnelLocked(paired, *paired.flow);
            return paired;
        }
        return std::nullopt;
    };
    if (auto paired = pairIn(listOf(intoTunnelHosts, host), true)) return paired;
    if (auto paired = pairIn(listOf(intoTunnel, key), false)) return paired;
    for (auto* list : {listOf(intoTunnelHosts, host), listOf(intoTunnel, key)}) {
        if (!list) continue;
        const auto found = std::find_if(list->rbegin(), list->rend(), usable);
        if (found == list->rend()) continue;
        // Without its flow, so the caller cannot take it for a flow of its own to update.
        Carrier copy = *found;
        copy.flow.reset();
        return copy;
    }
    return std::nullopt;
}

std::optional<Carrier> FilterState::carrierForHello(const platform::Bytes& hello, platform::Date now) {
    std::lock_guard guard(intoTunnelLock);
    const auto found = helloSeen.find(hello);
    if (found == helloSeen.end() || !isFresh(found->second.at, now)) return std::nullopt;
    Carrier& record = found->second.record;
    // Marks the snapshot and, if it is still there, the live carrier, so that pairHello does not
    // take it as unpaired. The live one is copied first because it may have gained a key, host or
    // hello since the snapshot.
    record.paired = true;
    if (record.flow) {
        if (Carrier* carrier = flowsCarrierLocked(*record.flow, record.key, record.host)) {
            Carrier paired = *carrier;
            paired.paired = true;
            updateCarriersIntoTunnelLocked(paired, *record.flow);
        }
    }
    return record;
}

// Only looks, without marking the carrier as paired, and only in the host's list. A known endpoint
// must match too; as its key starts with "tcp", UDP carriers of the host then drop out.
std::optional<Carrier> FilterState::carrierForTCP(const std::string& host, const std::optional<std::string>& address,
                                                  const std::optional<std::string>& port,
                                                  const std::optional<platform::Bytes>& hello, platform::Date now) {
    const auto key = endpointKey(address, port, false);
    std::lock_guard guard(intoTunnelLock);
    const auto* list = listOf(intoTunnelHosts, host);
    if (!list) return std::nullopt;
    const auto found = std::find_if(list->rbegin(), list->rend(), [&](const Carrier& carrier) {
        return isFresh(carrier.at, now) && (!key || carrier.key == key) && passesHello(carrier, hello);
    });
    return found == list->rend() ? std::nullopt : std::optional<Carrier>(*found);
}

// True only if no fresh carrier could account for the hello, so doubt gives false. With one
// candidate whose hello is A, asking for B gives true; add a candidate whose hello is unknown and
// not awaited, and it gives false.
bool FilterState::isUncarriedHello(const std::optional<std::string>& host, const std::optional<std::string>& address,
                                   const std::optional<std::string>& port, const platform::Bytes& hello,
                                   const std::optional<Carrier>& current, platform::Date now) {
    const auto key = endpointKey(address, port, false);
    std::lock_guard guard(intoTunnelLock);
    // A cut of the randoms may have dropped the one asked for.
    if (isFresh(helloOverflowAt, now)) return false;
    const auto seen = helloSeen.find(hello);
    if (seen != helloSeen.end() && isFresh(seen->second.at, now)) return false;

    std::vector<Carrier> candidates;
    if (const auto* list = listOf(intoTunnelHosts, host)) {
        for (const auto& carrier : *list) {
            if (!carrier.udp && isFresh(carrier.at, now)) candidates.push_back(carrier);
        }
    }
    if (const auto* list = listOf(intoTunnel, key)) {
        for (const auto& carrier : *list) {
            if (isFresh(carrier.at, now)) candidates.push_back(carrier);
        }
    }
    if (current) {
        // The caller's copy may be older than the table, for instance from before its hello was
        // read, so the live carrier is preferred when its flow is still listed.
        const Carrier* known = current->flow ? flowsCarrierLocked(*current->flow, current->key, current->host) : nullptr;
        candidates.push_back(known ? *known : *current);
    }
    // With no candidates at all, none_of is true and the hello counts as uncarried.
    return std::none_of(candidates.begin(), candidates.end(), [&hello](const Carrier& carrier) {
        return carrier.hello == hello || (!carrier.hello && !carrier.awaitsHello);
    });
}

}  // namespace fenwarden
