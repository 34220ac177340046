/*
 * Runs the pass that brings the kernel's routes in line with the current policy, so that chosen
 * destinations leave through the physical router although a tunnel would take them. runPass reads
 * the inputs without the lock, then planPassLocked dumps the kernel, reconciles the tables with
 * it, builds a Plan and applies it: dormant hosts first, then the networks of the list, the
 * resolver entry and a review of the host routes. `tables.ownNow` holds our routes from that dump
 * and is valid only during the pass. A dump without an answer leaves the pass unsettled and its
 * waiters waiting.
 */
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "FenwardenFilter/FlowFilter/FilterProvider.h"
#include "FenwardenFilter/NetworkWatch/RouteProbe.h"
#include "FilterExtension/SplitRoutes/ResolvedLink.h"
#include "FilterExtension/SplitRoutes/SplitRoutes.h"

namespace fenwarden {
namespace {

// The system's own routing: none of ours, no cached copies or link-layer entries.
bool isSystemRoute(const KernelRoutes::Entry& entry) {
    // One of these flags is enough to disqualify an entry, our own routes included; otherwise
    // goesIntoTunnel would judge an address by the very route we made for it.
    constexpr int32_t foreign = KernelRoutes::linkLayer | KernelRoutes::own | KernelRoutes::cloned |
                                KernelRoutes::scoped;
    return (entry.flags & foreign) == 0;
}

// Interface and routers: the name servers alone never take routes back.
bool sameWayOut(const SplitRoutes::Network& a, const SplitRoutes::Network& b) {
    // A router that appears or disappears for one family counts as another way out too, since the
    // optionals are compared whole.
    return a.interface == b.interface && a.index == b.index && a.router4 == b.router4 && a.router6 == b.router6;
}

// Empty when the network has no router for that family; callers then make no route. The reference
// points into `physical`.
const std::optional<platform::Bytes>& routerFor(const IPNetwork& network, const SplitRoutes::Network& physical) {
    return network.v6() ? physical.router6 : physical.router4;
}

// The widest of one family first, equal prefixes in their order.
std::vector<IPNetwork> widestFirst(std::vector<IPNetwork> networks) {
    // The sort has to be stable, or two equal prefixes could swap places and the cut in
    // limitNetworks would pick other networks.
    std::stable_sort(networks.begin(), networks.end(),
                     [](const IPNetwork& a, const IPNetwork& b) { return a.prefix() < b.prefix(); });
    return networks;
}

}  // namespace

// MARK: The pass

void SplitRoutes::runPass() {
    int64_t generation = 0;
    {
        Hold hold(*this);
        // Read before the configuration and the policy, so the number given to releaseWaiters is
        // never newer than the inputs this pass worked from.
        generation = tables.generation;
    }
    bool stopped = false;
    {
        Hold hold(*this);
        stopped = tables.stopped;
    }
    // A stopped service reads nothing: before the filter starts there may be no state to read.
    if (!stopped) {
        const FilterConfig config = neighbours.configuration();
        const auto names = neighbours.resolverNames();
        const Policy policy = neighbours.currentPolicy();
        // The timer below depends on the setting alone, not on `wanted`. While the lists or the
        // policy rule routes out, passes go on and notice when that ends.
        const bool wanted = config.splitRoutes && neighbours.listsClose() && policy.mode == Policy::Mode::enforce;
        {
            Hold hold(*this);
            setTimerLocked(config.splitRoutes);
        }
        bool settled = false;
        {
            Hold hold(*this);
            // The lock was free while the inputs were read, so planPassLocked looks at `stopped`
            // again. Missing resolver names count as an empty list, which leads to an entry being
            // removed rather than kept.
            settled = planPassLocked(wanted, policy, names ? *names : FilterConfig::LeadingNames{});
        }
        if (!settled) return;
    }
    releaseWaiters(generation, false);
}

// May be called on each pass: a running timer is left alone, because scheduling it anew would push
// its next firing back every time. The handler holds a weak reference, so the timer does not keep
// its owner alive.
void SplitRoutes::setTimerLocked(bool on) {
    if (!on) {
        if (tables.timer) tables.timer->cancel();
        tables.timer.reset();
        return;
    }
    if (tables.timer) return;
    tables.timer = std::make_shared<platform::DispatchTimer>(queue, [self = weak()] {
        if (auto routes = self.lock()) routes->runPass();
    });
    tables.timer->schedule(passInterval, passInterval, passLeeway);
}

// Returns true when the pass has settled the state, including by tearing it down, and false only
// when the kernel did not answer a dump. Nothing but the adoption, `proxyWanted` and the timer has
// been touched by then.
bool SplitRoutes::planPassLocked(bool wanted, const Policy& policy, const FilterConfig::LeadingNames& names) {
    if (tables.stopped) return true;
    // Comes before the check of `wanted`, so routes left by an earlier run are dealt with even
    // when split routing is off.
    if (!tables.adopted) adoptLeftRoutesLocked();
    if (!wanted || !policy.listMode) {
        tables.proxyWanted = false;
        tearDownLocked(std::nullopt);
        return true;
    }
    const Policy::ListMode mode = *policy.listMode;
    tables.proxyWanted = mode == Policy::ListMode::allowlist;
    auto network = neighbours.network();
    if (!network) {
        tearDownLocked("noNetwork");
        return true;
    }
    KernelRoutes& kernel = neighbours.kernel();
    auto entries = kernel.dump(AF_INET);
    auto entries6 = kernel.dump(AF_INET6);
    // Both families are needed. With one missing, its routes would look gone from the kernel and
    // their hosts would be moved to dormant.
    if (!entries || !entries6) return false;
    std::move(entries6->begin(), entries6->end(), std::back_inserter(*entries));
    const Uptime now = Uptime::now();

    tables.ownNow.clear();
    std::vector<KernelRoutes::Entry> systemRoutes;
    for (auto& entry : *entries) {
        if (entry.isOwn()) {
            // The destination is moved out, so the entry must not be used after this.
            tables.ownNow.insert(std::move(entry.net));
        } else if (isSystemRoute(entry)) {
            systemRoutes.push_back(std::move(entry));
        }
    }
    // Routes gone from the kernel become dormant; ours found there are taken over.
    tables.hosts.eraseIf([&](auto& host) {
        if (tables.ownNow.contains(host.first)) return false;
        // A host that lost its route keeps its names and last use, so reviveDormantLocked can make
        // the route again later in this pass.
        tables.dormant.insert_or_assign(host.first, std::move(host.second));
        return true;
    });
    tables.networks.eraseIf([&](const IPNetwork& net) { return !tables.ownNow.contains(net); });
    for (const auto& own : tables.ownNow) {
        if (tables.hosts.contains(own) || tables.networks.contains(own)) continue;
        if (own.isHost()) {
            // Nothing is known of an adopted host but its address. It counts as used now and has
            // no names, so the review at the end of the pass judges it by its address and the
            // names looked up for it.
            tables.hosts.emplace(own, Host{now, {}});
        } else {
            tables.networks.insert(own);
        }
    }

    Plan next;
    next.mode = mode;
    next.list = mode == Policy::ListMode::allowlist ? policy.list : policy.blockList;
    next.network = std::move(*network);
    next.routes = std::move(systemRoutes);
    auto found = tunnels(next.routes, neighbours.links());
    next.tunnels = std::move(found.tunnels);
    next.pieced = std::move(found.pieced);
    const auto global = neighbours.globalServers();
    // Kept addresses are never routed past the tunnel: the global name servers and the samples of
    // the route probe. Text that is not an address is skipped.
    for (const auto& address : global) {
        if (auto host = IPNetwork::fromAddress(address)) next.kept.insert(std::move(*host));
    }
    for (const auto& sample : RouteProbe::samples()) {
        if (auto host = IPNetwork::fromAddress(sample)) next.kept.insert(std::move(*host));
    }
    next.global.insert(global.begin(), global.end());

    // Also true after a teardown, which resets the plan, and not just for the first pass of the
    // process.
    const bool firstPlan = !tables.plan;
    // Has to run while the old plan is still in the tables, as it needs both shapes and removes
    // the routes made under the old one.
    if (tables.plan) replaceShapeLocked(*tables.plan, next, now);
    tables.plan = std::move(next);
    tables.problem.reset();
    tables.refused = 0;
    const Plan& plan = *tables.plan;

    // Without a tunnel routeLocked would only note the hosts as dormant again, so they wait.
    if (!plan.tunnels.empty()) reviveDormantLocked(plan, now);
    // Borrowed from the cache, which nothing of the pass changes: an
    // unchanged list costs no copy of its networks.
    const Tables::DesiredCache* desired = nullptr;
    if (plan.mode == Policy::ListMode::allowlist && !plan.tunnels.empty()) desired = &desiredNetworksLocked(plan);
    const NetworkSet none;
    // In blocklist mode or without tunnels the desired set is empty, and this call takes back the
    // network routes that are left.
    applyNetworksLocked(desired ? desired->networks : none, plan, now);
    const auto [leftOut, flushing] = planResolverLocked(plan, names, now);
    // The resolver may hold answers from the tunnel's servers from before the routes.
    if (firstPlan && !flushing) scheduleFlush();
    // Logged when the count changes and is above zero, so an unchanged list does not repeat the
    // message at each pass.
    if (leftOut != tables.leftOut) {
        tables.leftOut = leftOut;
        if (leftOut > 0) {
            noteLocked([count = leftOut](const platform::Logger& log) {
                log.log("split routes: %ld names of the list past the resolver's limit", count);
            });
        }
    }
    const int64_t past = desired ? desired->past : 0;
    if (past != tables.networksPast) {
        tables.networksPast = past;
        if (past > 0) {
            noteLocked([past](const platform::Logger& log) {
                log.log("split routes: %ld networks of the list routed as they are used", past);
            });
        }
    }
    // Runs last, so hosts that a network route of this pass has made redundant are already gone.
    reviewHostsLocked(plan, now);
    tables.ownNow.clear();
    return true;
}

// A new way out (network, tunnels or mode) takes every route back; hosts
// stay as dormant entries while the network and the mode stay.
void SplitRoutes::replaceShapeLocked(const Plan& old, const Plan& next, Uptime now) {
    const bool sameWay = sameWayOut(old.network, next.network) && old.mode == next.mode;
    // The name servers are not compared here. A change of them alone leaves the host routes
    // standing, and the networks are worked out anew through the cache key.
    if (sameWay && old.tunnels == next.tunnels && old.pieced == next.pieced) return;
    NetworkMap<Host> carried;
    if (sameWay) {
        // Copied before removeAllRoutesLocked clears the table. If only a tunnel came up, the
        // hosts move to dormant here and reviveDormantLocked routes them again in the same pass.
        carried = tables.hosts;
        for (const auto& [destination, host] : tables.dormant) carried.try_emplace(destination, host);  // a host entry wins
    }
    carried.eraseIf([now](const auto& entry) { return now.since(entry.second.last) > hostLifetime; });
    removeAllRoutesLocked();
    tables.dormant = std::move(carried);
    // What was learned about addresses and aliases belongs to the old network or mode and must not
    // steer the new one.
    if (!sameWay) {
        tables.keptIn.clear();
        tables.aliases.clear();
    }
}

void SplitRoutes::reviveDormantLocked(const Plan& plan, Uptime now) {
    // A copy, because the loop erases entries from the table.
    const auto dormant = tables.dormant;
    for (const auto& [destination, host] : dormant) {
        if (now.since(host.last) > hostLifetime || plan.kept.contains(destination) ||
            !stillWantedLocked(destination, host.names, plan, now)) {
            tables.dormant.erase(destination);
            continue;
        }
        if (!goesIntoTunnel(destination, plan)) continue;  // for a later pass
        routeLocked(destination, plan, std::nullopt, false, now);
        // routeLocked stamps a new entry with the current time. Putting the old one back keeps its
        // names and its true last use, so a revival does not extend the lifetime of a host nobody
        // uses.
        if (auto made = tables.hosts.find(destination); made != tables.hosts.end()) made->second = host;
        tables.dormant.erase(destination);
    }
}

// One name decides, in opposite directions. On an allowlist a single listed name keeps the route;
// on a blocklist a single listed name or resolver name ends it. A host without names and with an
// unlisted address is therefore unwanted in the first mode and wanted in the second.
bool SplitRoutes::stillWantedLocked(const IPNetwork& destination, const NameSet& names, const Plan& plan,
                                    Uptime now) {
    const std::string address = destination.address();
    const auto lookedUp = neighbours.lookedUpNames(address);
    // The entry's names, then the looked-up ones, without a copy of either.
    const auto anyName = [&](const auto& test) {
        return std::any_of(names.begin(), names.end(), test) || std::any_of(lookedUp.begin(), lookedUp.end(), test);
    };
    const auto listed = [&](std::string_view name) { return isListedLocked(name, plan, now); };
    if (plan.mode == Policy::ListMode::allowlist) return plan.list->containsIp(address) || anyName(listed);
    if (plan.list->containsIp(address) || keptInTunnelLocked(destination, plan, now)) return false;
    return !anyName([&](std::string_view name) { return FilterProvider::isResolverName(name) || listed(name); });
}

void SplitRoutes::reviewHostsLocked(const Plan& plan, Uptime now) {
    // Whether a host is still wanted never depends on the other hosts, so
    // removing after the review decides the same without copying `hosts`.
    std::vector<IPNetwork> unwanted;
    for (const auto& [destination, host] : tables.hosts) {
        if (now.since(host.last) > hostLifetime || plan.kept.contains(destination) ||
            !goesIntoTunnel(destination, plan) || !stillWantedLocked(destination, host.names, plan, now)) {
            unwanted.push_back(destination);
        }
    }
    for (const auto& destination : unwanted) removeHostLocked(destination);
}

// MARK: Network routes of the list

const SplitRoutes::Tables::DesiredCache& SplitRoutes::desiredNetworksLocked(const Plan& plan) {
    // The key has to contain each part of the plan that computeDesiredNetworks reads, or a change
    // would go unnoticed. The returned reference holds until the cache is replaced or a teardown
    // resets it.
    DesiredKey key{plan.list, plan.network, plan.routes, plan.tunnels, plan.pieced, plan.kept, plan.global};
    if (!tables.desiredCache || !(tables.desiredCache->key == key)) {
        auto [networks, past] = computeDesiredNetworks(*plan.list, plan);
        tables.desiredCache = Tables::DesiredCache{std::move(key), std::move(networks), past};
    }
    return *tables.desiredCache;
}

std::pair<NetworkSet, int64_t> SplitRoutes::computeDesiredNetworks(const SiteList& list, const Plan& plan) {
    std::vector<IPNetwork> candidates;
    for (const auto& block : list.networks()) {
        const auto address = IPNetwork::fromAddress(block.address);
        if (!address) continue;
        if (auto network = IPNetwork::fromBytes(address->bytes(), block.prefix)) candidates.push_back(*network);
    }
    // The limit is applied before the name servers are added, so a long list cannot push them out.
    // The final set may therefore exceed `routeLimit`, and splitting around kept addresses can
    // enlarge it further.
    auto [limited, past] = limitNetworks(std::move(candidates));
    for (const auto& server : plan.network.servers(plan.global)) {
        if (Policy::isLocal(server)) continue;
        if (auto host = IPNetwork::fromAddress(server)) limited.push_back(*host);
    }

    NetworkSet desired;
    for (const auto& network : limited) {
        // Bits past the prefix are clear: the address lies in 198.18.0.0/15 only when the network does.
        if (!routable(network.address()) || !routerFor(network, plan.network)) continue;
        std::vector<IPNetwork> inside;
        for (const auto& kept : plan.kept) {
            if (network.contains(kept)) inside.push_back(kept);
        }
        // Kept addresses are cut out of the network instead of giving it up: a /30 with one kept
        // address leaves a /32 and a /31. Each piece is then tested by itself, as a narrower
        // system route may apply to it.
        const auto pieces = inside.empty() ? std::vector<IPNetwork>{network} : network.subtracting(inside);
        for (const auto& piece : pieces) {
            if (goesIntoTunnel(piece, plan)) desired.insert(piece);
        }
    }
    return {std::move(desired), past};
}

// Take a limit of 100 and an IPv4 share of 60. With 90 and 30 networks, IPv4 gets the 70 that IPv6
// leaves free. With 90 and 80, it gets its share of 60 and IPv6 gets 40. With 50 and 80, each gets
// 50. `ipv4Share` must not exceed `routeLimit`, or the unsigned subtraction for `quota6` could
// wrap.
std::pair<std::vector<IPNetwork>, int64_t> SplitRoutes::limitNetworks(std::vector<IPNetwork> networks) {
    // A list within the limit keeps its order and is not sorted.
    if (networks.size() <= routeLimit) return {std::move(networks), 0};
    std::vector<IPNetwork> v4;
    std::vector<IPNetwork> v6;
    for (auto& network : networks) (network.v6() ? v6 : v4).push_back(std::move(network));
    v4 = widestFirst(std::move(v4));
    v6 = widestFirst(std::move(v6));
    const size_t room4 = routeLimit - std::min(routeLimit, v6.size());
    const size_t quota4 = v4.size() < ipv4Share ? v4.size() : std::min(v4.size(), std::max(ipv4Share, room4));
    const size_t quota6 = std::min(v6.size(), routeLimit - quota4);
    const int64_t left = int64_t(v4.size() + v6.size() - quota4 - quota6);
    v4.erase(v4.begin() + std::ptrdiff_t(quota4), v4.end());
    v4.insert(v4.end(), v6.begin(), v6.begin() + std::ptrdiff_t(quota6));
    return {std::move(v4), left};
}

// Deletes the route to a destination of `networks` when it is ours; false
// while the kernel does not answer, so the next pass tries again.
bool SplitRoutes::dropNetworkLocked(const IPNetwork& destination) {
    KernelRoutes& kernel = neighbours.kernel();
    bool ours = tables.ownNow.contains(destination);
    if (!ours) {
        auto reply = kernel.lookup(destination);
        if (reply.kind == KernelRoutes::Reply::Kind::unanswered) reply = kernel.lookup(destination);
        if (reply.kind == KernelRoutes::Reply::Kind::unanswered) return false;
        // The lookup may answer with a wider route, so the destination must match exactly before
        // it counts as ours.
        ours = reply.entry && reply.entry->net == destination && reply.entry->isOwn();
    }
    // True also when the route belongs to someone else: the table entry goes and the kernel's
    // route stays.
    return !ours || kernel.send(KernelRoutes::Change::remove, destination, std::nullopt, 0) != EAGAIN;
}

// Tells our own route from a foreign one after EEXIST. Without an answer to the dump the route
// counts as not ours.
bool SplitRoutes::ownRouteExists(const IPNetwork& destination) {
    const int family = destination.v6() ? AF_INET6 : AF_INET;
    const auto entries = neighbours.kernel().dump(family).value_or(std::vector<KernelRoutes::Entry>{});
    return std::any_of(entries.begin(), entries.end(), [&](const KernelRoutes::Entry& entry) {
        return entry.net == destination && (entry.flags & KernelRoutes::own) != 0;
    });
}

void SplitRoutes::applyNetworksLocked(const NetworkSet& desired, const Plan& plan, Uptime now) {
    // The order of the two tests matters: dropNetworkLocked changes the kernel and may run only
    // for destinations no longer desired.
    tables.networks.eraseIf([&](const IPNetwork& destination) {
        return !desired.contains(destination) && dropNetworkLocked(destination);
    });
    NetworkSet added;
    for (const auto& destination : desired) {
        if (tables.networks.contains(destination)) continue;
        const auto& router = routerFor(destination, plan.network);
        if (!router) continue;
        const int result =
            neighbours.kernel().send(KernelRoutes::Change::add, destination, router, plan.network.index);
        if (result == 0 || (result == EEXIST && ownRouteExists(destination))) {
            tables.networks.insert(destination);
            added.insert(destination);
            // A route that was already there does not move the time.
            if (result == 0) tables.routesMadeAt = now;
            // A host route to the same destination is the same kernel entry, so only the table
            // entry goes; removing it from the kernel would delete the network route just
            // recorded.
            tables.hosts.erase(destination);
        } else if (result != EEXIST) {
            ++tables.refused;
            noteLocked([text = destination.description(), result](const platform::Logger& log) {
                log.error("split routes: %{private,mask.hash}s refused: %d", text, result);
            });
        }
    }
    if (added.empty()) return;
    // A copy, because removeHostLocked erases from the table while the loop runs.
    const auto hosts = tables.hosts;
    for (const auto& [destination, host] : hosts) {
        if (isCovered(destination, added)) removeHostLocked(destination);
    }
}

// MARK: Routes an earlier run left

void SplitRoutes::adoptLeftRoutesLocked() {
    // Set first, so adoption happens once and is not repeated after a dump that gave nothing.
    tables.adopted = true;
    if (auto* session = neighbours.resolverSession(); session && session->store().value(resolverKey)) {
        session->store().removeValue(resolverKey);
    }
    noteResolvedLocked({ResolvedChange::Kind::adopt, 0, {}, {}});
    std::vector<KernelRoutes::Entry> own;
    for (const int family : {AF_INET, AF_INET6}) {
        for (auto& entry : neighbours.kernel().dump(family).value_or(std::vector<KernelRoutes::Entry>{})) {
            if (entry.isOwn()) own.push_back(std::move(entry));
        }
    }
    if (own.empty()) return;
    const auto network = neighbours.network();
    const Uptime now = Uptime::now();
    for (const auto& entry : own) {
        // A left route is taken over only if it leads through the present router and interface.
        // One from another network is deleted, and without a network all of them are.
        const bool ours = network && entry.router && routerFor(entry.net, *network) == entry.router &&
                          entry.interface == network->index;
        if (!ours) {
            neighbours.kernel().send(KernelRoutes::Change::remove, entry.net, std::nullopt, 0);
        } else if (entry.net.isHost()) {
            tables.hosts.insert_or_assign(entry.net, Host{now, {}});
        } else {
            tables.networks.insert(entry.net);
        }
    }
    noteLocked([count = int64_t(own.size())](const platform::Logger& log) {
        log.log("split routes: %ld routes of the filter before", count);
    });
}

}  // namespace fenwarden
