/*
 * Makes, remembers and removes the host routes for single addresses, and takes all routes back
 * when split routing ends. routeLocked decides for one address and either adds a kernel route,
 * notes the address as dormant until there is a tunnel, or leaves it alone. takeBackLocked
 * reverses that and remembers the address in `keptIn`, which routeLocked consults in blocklist
 * mode. Old entries leave through cleanAtThreshold or through evict, which talks to the kernel
 * without the lock and puts back what it could not remove.
 */
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "FenwardenFilter/FlowFilter/FilterProvider.h"
#include "FilterExtension/SplitRoutes/SplitRoutes.h"

namespace fenwarden {
namespace {

// The cap bounds what one entry can hold, as a shared address can collect many names.
void addName(NameSet& names, std::optional<std::string_view> name) {
    if (name) names.insert(*name, SplitRoutes::namesPerEntry);
}

// Drops the entries last seen `SplitRoutes::hostLifetime` or more ago once the
// table reaches its threshold, which then becomes the count left plus a step.
template <typename Table, typename Seen>
void cleanAtThreshold(Table& table, int64_t& cleanAt, SplitRoutes::Uptime now, Seen seen) {
    // With a step of 100, a table that reaches 100 and loses 40 entries is next cleaned at 160.
    // The threshold moves even if nothing was old enough, so a full walk does not follow each
    // insertion.
    if (int64_t(table.size()) < cleanAt) return;
    table.eraseIf([&](const auto& entry) { return now.since(seen(entry.second)) >= SplitRoutes::hostLifetime; });
    cleanAt = int64_t(table.size()) + SplitRoutes::cleanStep;
}

}  // namespace

// Returns true in one case: the address should go past the tunnel, but the network has no router
// for its family. Each other outcome, a refusal by the kernel included, returns false. `force`
// skips the two blocklist tests based on names, but not the kept or listed addresses.
bool SplitRoutes::routeLocked(const IPNetwork& address, const Plan& plan, NoteName name, bool force, Uptime now) {
    if (plan.tunnels.empty()) {
        noteDormantLocked(address, name, plan, now);
        return false;
    }
    // An address already routed is only refreshed. This is what keeps a host in use from reaching
    // `hostLifetime`.
    if (auto host = tables.hosts.find(address); host != tables.hosts.end()) {
        addName(host->second.names, name);
        host->second.last = now;
        return false;
    }
    const bool blocklist = plan.mode == Policy::ListMode::blocklist;
    if (blocklist && !force && keptInTunnelLocked(address, plan, now)) return false;
    if (plan.kept.contains(address)) return false;
    const std::string text = address.address();
    const bool listedAddress = plan.list->containsIp(text);
    if (blocklist && listedAddress) return false;
    if (tables.networks.contains(address)) return false;
    // The network route already carries the address, so a host route would add nothing.
    if (!blocklist && listedAddress && isCovered(address, tables.networks)) return false;
    // An address that does not go into a tunnel already leaves the right way.
    if (!goesIntoTunnel(address, plan)) return false;
    if (blocklist && !force && servesTunnelSideLocked(address, plan, now)) return false;

    const auto& router = address.v6() ? plan.network.router6 : plan.network.router4;
    if (!router) return true;
    const int result = neighbours.kernel().send(KernelRoutes::Change::add, address, router, plan.network.index);
    if (result == 0) {
        Host host{now, {}};
        addName(host.names, name);
        tables.hosts.insert_or_assign(address, std::move(host));
        tables.routesMadeAt = now;
        forgetLocked(text);
        // Only scheduled, since evict takes the lock that is held here.
        if (int64_t(tables.hosts.size()) >= tables.hostsCleanAt) scheduleEvictionLocked();
        return false;
    }
    // A route that exists already is logged but not counted as refused.
    if (result != EEXIST) ++tables.refused;
    noteLocked([text, result](const platform::Logger& log) {
        log.info("split routes: %{private,mask.hash}s not routed: %d", text, result);
    });
    return false;
}

// The names DNS answers gave for the address include one of the tunnel's side.
bool SplitRoutes::servesTunnelSideLocked(const IPNetwork& address, const Plan& plan, Uptime now) {
    const auto names = neighbours.lookedUpNames(address.address());
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view name) { return !goesPastLocked(name, plan, now); });
}

// Past the tunnel means listed on an allowlist, and neither listed nor a resolver's name on a
// blocklist.
bool SplitRoutes::goesPastLocked(std::string_view name, const Plan& plan, Uptime now) const {
    if (plan.mode == Policy::ListMode::blocklist) {
        return !FilterProvider::isResolverName(name) && !isListedLocked(name, plan, now);
    }
    return isListedLocked(name, plan, now);
}

// The remembered names are judged by the present list, so an address is free again as soon as none
// of them belongs to the tunnel's side. An entry without names holds nothing back.
bool SplitRoutes::keptInTunnelLocked(const IPNetwork& address, const Plan& plan, Uptime now) const {
    const auto kept = tables.keptIn.find(address);
    if (kept == tables.keptIn.end() || now.since(kept->second.at) >= hostLifetime) return false;
    const auto& names = kept->second.names;
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view name) { return !goesPastLocked(name, plan, now); });
}

// Longest prefix wins, as in the kernel's own choice; of equal prefixes the first stays. The
// pointer leads into `routes` and is null when nothing matches.
const KernelRoutes::Entry* SplitRoutes::bestRoute(const IPNetwork& address,
                                                  const std::vector<KernelRoutes::Entry>& routes) {
    const KernelRoutes::Entry* best = nullptr;
    for (const auto& entry : routes) {
        if (!entry.net.contains(address)) continue;  // another family never contains it
        if (!best || entry.net.prefix() > best->net.prefix()) best = &entry;
    }
    return best;
}

bool SplitRoutes::goesIntoTunnel(const IPNetwork& address, const Plan& plan) {
    const auto* best = bestRoute(address, plan.routes);
    if (!best || !plan.tunnels.contains(best->interface)) return false;
    // A specific route of a tunnel that does not take all traffic is left alone.
    const int widest = address.v6() ? 16 : 8;
    if (best->net.prefix() > widest) return plan.pieced.contains(best->interface);
    return true;
}

// Tests strictly wider networks: for a /24 it tries /23 down to /0, so callers check the
// destination itself separately. An IPv6 host takes up to 128 lookups.
bool SplitRoutes::isCovered(const IPNetwork& destination, const NetworkSet& networks) {
    if (networks.empty()) return false;
    for (int prefix = destination.prefix() - 1; prefix >= 0; --prefix) {
        if (networks.contains(*IPNetwork::fromBytes(destination.bytes(), prefix))) return true;
    }
    return false;
}

// Must agree with the two tests of `tables.networks` in routeLocked.
bool SplitRoutes::coveredByNetworkLocked(const IPNetwork& address, const Plan& plan) const {
    if (tables.networks.contains(address)) return true;
    if (plan.mode == Policy::ListMode::blocklist || !plan.list->containsIp(address.address())) return false;
    return isCovered(address, tables.networks);
}

// Remembers an address used while there was no tunnel, so reviveDormantLocked can route it once
// one appears. Addresses that would never be routed are not stored.
void SplitRoutes::noteDormantLocked(const IPNetwork& address, NoteName name, const Plan& plan, Uptime now) {
    if (plan.kept.contains(address)) return;
    if (plan.mode == Policy::ListMode::blocklist && plan.list->containsIp(address.address())) return;
    Host& host = tables.dormant[address];
    host.last = now;
    addName(host.names, name);
    // The entry just stamped with `now` survives this, but others may go, so `host` is not used
    // afterwards.
    cleanAtThreshold(tables.dormant, tables.dormantCleanAt, now, [](const Host& entry) { return entry.last; });
}

void SplitRoutes::noteKeptLocked(const IPNetwork& address, NoteName name, Uptime now) {
    Kept& kept = tables.keptIn[address];
    kept.at = now;
    addName(kept.names, name);
    cleanAtThreshold(tables.keptIn, tables.keptCleanAt, now, [](const Kept& entry) { return entry.at; });
}

// The address is noted as kept even when the kernel refused to remove its route, and with `keep`
// even when it had none. Otherwise the next use could route it past the tunnel again.
void SplitRoutes::takeBackLocked(const IPNetwork& address, NoteName name, bool keep, Uptime now) {
    const bool routed = tables.hosts.contains(address);
    if (routed) {
        const std::string text = address.address();
        const int result = neighbours.kernel().remove(address, tables.ownNow.contains(address));
        // ESRCH means the route is already gone, which is as good as removed. After another error
        // the host stays in the table, because its route may still exist.
        if (result != 0 && result != ESRCH) {
            noteLocked([text, result](const platform::Logger& log) {
                log.error("split routes: %{private,mask.hash}s not taken back: %d", text, result);
            });
        } else {
            tables.hosts.erase(address);
            forgetLocked(text);
            noteLocked([text](const platform::Logger& log) {
                log.info("split routes: %{private,mask.hash}s has a site of the tunnel's side too, into it again",
                         text);
            });
        }
    }
    if (routed || keep) noteKeptLocked(address, name, now);
}

// Differs from takeBackLocked on errors: only EAGAIN keeps the entry, while others are logged and
// the entry is dropped.
void SplitRoutes::removeHostLocked(const IPNetwork& address) {
    const std::string text = address.address();
    const int result = neighbours.kernel().remove(address, tables.ownNow.contains(address));
    if (result == EAGAIN) return;  // no answer: a later pass tries again
    if (result != 0 && result != ESRCH) {
        noteLocked([text, result](const platform::Logger& log) {
            log.error("split routes: %{private,mask.hash}s not removed: %d", text, result);
        });
    }
    tables.hosts.erase(address);
    forgetLocked(text);
}

// MARK: Eviction of routes nobody used

void SplitRoutes::scheduleEvictionLocked() {
    // One eviction at a time; staleHostsLocked clears the flag when it starts, so later additions
    // can schedule the next.
    if (tables.evicting) return;
    tables.evicting = true;
    queue.async([self = weak()] {
        if (auto routes = self.lock()) routes->evict();
    });
}

// Takes the entries out of the table before their routes leave the kernel; evict has to finish the
// removal or restore them.
std::vector<IPNetwork> SplitRoutes::staleHostsLocked(Uptime now) {
    tables.evicting = false;
    std::vector<IPNetwork> victims;
    for (const auto& [address, host] : tables.hosts) {
        if (now.since(host.last) > hostLifetime) victims.push_back(address);
    }
    for (const auto& victim : victims) tables.hosts.erase(victim);
    tables.hostsCleanAt = int64_t(tables.hosts.size()) + cleanStep;
    return victims;
}

// A family whose dump fails contributes nothing, so absence from the result does not prove that a
// route is gone.
NetworkSet SplitRoutes::ownDestinations() {
    NetworkSet own;
    for (const int family : {AF_INET, AF_INET6}) {
        for (const auto& entry : neighbours.kernel().dump(family).value_or(std::vector<KernelRoutes::Entry>{})) {
            if (entry.isOwn()) own.insert(entry.net);
        }
    }
    return own;
}

void SplitRoutes::evict() {
    std::vector<IPNetwork> victims;
    {
        Hold hold(*this);
        victims = staleHostsLocked(Uptime::now());
    }
    if (victims.empty()) return;
    KernelRoutes& kernel = neighbours.kernel();
    const auto own = ownDestinations();
    std::vector<IPNetwork> retries;
    for (const auto& victim : victims) {
        bool ours = own.contains(victim);
        // The dump may have failed, so a missing victim is looked up by itself, twice if need be.
        // The exact match keeps a wider or foreign route from being deleted.
        if (!ours) {
            auto reply = kernel.lookup(victim);
            if (reply.kind == KernelRoutes::Reply::Kind::unanswered) reply = kernel.lookup(victim);
            if (reply.kind == KernelRoutes::Reply::Kind::unanswered) retries.push_back(victim);
            ours = reply.entry && reply.entry->net == victim && reply.entry->isOwn();
        }
        if (ours && kernel.send(KernelRoutes::Change::remove, victim, std::nullopt, 0) == EAGAIN) {
            retries.push_back(victim);
        }
        neighbours.forgetRoute(victim.address());
    }
    if (retries.empty()) return;
    Hold hold(*this);
    restoreHostsLocked(retries);
}

void SplitRoutes::restoreHostsLocked(const std::vector<IPNetwork>& addresses) {
    // With `last` at 0 the next review of stale routes takes them again.
    for (const auto& address : addresses) tables.hosts.try_emplace(address, Host{Uptime{0}, {}});
}

// MARK: Taking everything back

int SplitRoutes::removeRetried(const IPNetwork& destination) {
    // True only while `ownNow` is filled, so a caller outside a pass must fill it first, as
    // tearDownLocked does.
    const bool force = tables.ownNow.contains(destination);
    const int result = neighbours.kernel().remove(destination, force);
    return result == EAGAIN ? neighbours.kernel().remove(destination, force) : result;
}

// The tables are cleared whatever the kernel answered. Dormant entries are not touched;
// replaceShapeLocked relies on that order and sets them afterwards.
void SplitRoutes::removeAllRoutesLocked() {
    for (const auto& [destination, host] : tables.hosts) {
        removeRetried(destination);
        forgetLocked(destination.address());
    }
    for (const auto& destination : tables.networks) removeRetried(destination);
    tables.hosts.clear();
    tables.networks.clear();
}

void SplitRoutes::tearDownLocked(const std::optional<std::string>& problem) {
    const auto own = ownDestinations();
    // Gathered before the tables are cleared, when routes of ours that no table knows can still be
    // told apart. The networks are included and so get a second removal below.
    std::vector<IPNetwork> strays(tables.networks.begin(), tables.networks.end());
    for (const auto& destination : own) {
        if (!tables.hosts.contains(destination) && !tables.networks.contains(destination)) strays.push_back(destination);
    }
    tables.ownNow = own;
    removeAllRoutesLocked();
    tables.ownNow.clear();
    for (const auto& stray : strays) neighbours.kernel().send(KernelRoutes::Change::remove, stray, std::nullopt, 0);
    removeResolverLocked();
    // Without a plan the next pass counts as the first one and schedules a flush. Unlike a change
    // of shape, a teardown also forgets the dormant hosts.
    tables.plan.reset();
    tables.desiredCache.reset();
    tables.keptIn.clear();
    tables.dormant.clear();
    tables.aliases.clear();
    tables.problem = problem;
    tables.refused = 0;
    tables.leftOut = 0;
}

}  // namespace fenwarden
