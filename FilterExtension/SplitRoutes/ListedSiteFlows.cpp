/*
 * Decides what becomes of flows and name look-ups of listed sites that should go past the tunnel.
 * refusesIntoTunnel closes a flow that is heading into it, trying to add a route where none is
 * known, so that the next attempt can go directly; resolver picks the servers for a listed name or
 * tells the caller to wait. whenRoutesSettled holds callbacks until releaseWaiters lets them go or
 * their time runs out. The shared state is `tables`, used under a Hold, while calls such as
 * changed() are made after it ends.
 */
#include <algorithm>

#include "FilterExtension/SplitRoutes/SplitRoutes.h"
#include "Platform/Dispatch/OnceFlag.h"

namespace fenwarden {
namespace {

bool isAllowlist(const Policy& policy) { return policy.listMode == Policy::ListMode::allowlist; }

// What a flow into the tunnel comes to under the plan.
struct TunnelVerdict {
    // The verdict is filled in under the Hold and acted on afterwards, so that defaultIsTunnel and
    // changed() are called without it.
    bool closes = false;
    bool newTunnel = false;  // a tunnel the plan does not know
    bool gone = false;       // a route made earlier is no longer taken
};

// The flow's own name when it has one, else the first name DNS answers gave
// for the address; none unless it passes the test.
template <typename Test>
std::optional<std::string_view> firstNameOf(std::string_view own, const std::vector<std::string>& lookedUp,
                                            const Test& test) {
    // A flow with a name is judged by that name alone: if it fails the test, a listed name at the
    // same address does not count. The result is a view into `own` or `lookedUp`, which must
    // outlive it.
    if (!own.empty()) return test(own) ? std::optional(own) : std::nullopt;
    const auto found = std::find_if(lookedUp.begin(), lookedUp.end(), test);
    return found != lookedUp.end() ? std::optional<std::string_view>(*found) : std::nullopt;
}

}  // namespace

// Returns true when the flow must be closed. An address that routable() turns down is let through,
// and so is one listed neither by name nor by address.
bool SplitRoutes::refusesIntoTunnel(const std::optional<std::string>& host, const std::string& address) {
    const auto network = routable(address);
    if (!network) return false;
    // Must outlive hostName, which may point into it.
    std::string spare;
    const std::string_view hostName = host ? Policy::lookupName(*host, spare) : std::string_view();
    const std::vector<std::string> lookedUp =
        hostName.empty() ? neighbours.lookedUpNames(address) : std::vector<std::string>();
    const auto firstName = [&](const auto& test) { return firstNameOf(hostName, lookedUp, test); };
    const Uptime now = Uptime::now();

    bool settling = false;
    TunnelVerdict verdict;
    {
        Hold hold(*this);
        settling = isSettlingLocked(now);
        if (!settling && tables.plan && tables.plan->mode == Policy::ListMode::allowlist && !tables.stopped) {
            tables.hosts.prefetch(*network);  // asked after the list
            const Plan& plan = *tables.plan;
            const bool listedByAddress = plan.list->containsIp(address);
            const NoteName routeName = firstName([&](std::string_view name) { return isListedLocked(name, plan, now); });
            if (!routeName && !listedByAddress) return false;
            // A listed flow is closed while routes are pending, because let through now it would
            // stay in the tunnel it is meant to avoid.
            if (routesPendingLocked(now)) return true;

            const auto* best = bestRoute(*network, plan.routes);
            // Shortly after a change a flow may still arrive that began before it. Such a flow is
            // closed too, but `gone` stays false, so it does not set off changed() again.
            const bool sinceChange = now.since(tables.changedAt) > justMade;
            // The plan has no route for the address, or one through an interface that is not among
            // its tunnels. Whether the flow really faces a tunnel is asked after the Hold.
            if (!best || !plan.tunnels.contains(best->interface)) {
                verdict.newTunnel = true;
                verdict.gone = sinceChange;
            } else if (tables.hosts.contains(*network) || coveredByNetworkLocked(*network, plan)) {
                verdict.gone = sinceChange && now.since(tables.routesMadeAt) > justMade;
                // routeLocked is called for an address that has no route yet. If it returns false,
                // the next branch looks in `hosts` again: the address was absent a moment ago
                // under the same Hold, so finding it now means that this call added it. If it is
                // still absent, the flow goes on into the tunnel.
                verdict.closes = true;
            } else if (routeLocked(*network, plan, routeName, listedByAddress, now)) {
                noteLocked([](const platform::Logger& log) {
                    log.info("split routes: an IPv6 address of a listed site, no IPv6 past the tunnel: closed");
                });
                verdict.closes = true;
            } else if (tables.hosts.contains(*network)) {
                noteLocked([address](const platform::Logger& log) {
                    log.info("split routes: %{private,mask.hash}s of a listed site was going into the tunnel: routed, "
                             "closed for its next attempt",
                             address);
                });
                verdict.closes = true;
            }
        }
    }

    const platform::Logger& log = neighbours.log();
    if (settling) {
        // No plan yet: the list in force decides.
        const Policy policy = neighbours.currentPolicy();
        if (!isAllowlist(policy)) return false;
        const bool listed = policy.list->containsIp(address) ||
                            firstName([&](std::string_view name) { return policy.list->contains(name); }).has_value();
        if (!listed) return false;
        log.info("split routes: %{private,mask.hash}s of a listed site was going into the tunnel before the routes "
                 "settled: closed",
                 address);
        return true;
    }
    if (verdict.newTunnel) {
        // When the default route is no tunnel, an unknown interface is no reason to close the
        // flow.
        if (!neighbours.defaultIsTunnel()) return false;
        log.info("split routes: %{private,mask.hash}s of a listed site was going into a tunnel the routes don't know "
                 "yet: closed",
                 address);
        if (verdict.gone) changed();
        return true;
    }
    if (verdict.gone) {
        log.log("split routes: a route of a listed site gone, made again");
        changed();
    }
    return verdict.closes;
}

// True for less than justMade after the last routes were made, and just for an address with a host
// route or inside a routed network. If justMade were 2 seconds, 1.9 would pass and 2.0 would not.
bool SplitRoutes::routeJustMade(const std::string& address) {
    const auto network = IPNetwork::fromAddress(address);
    if (!network) return false;
    Hold hold(*this);
    if (!tables.plan || Uptime::now().since(tables.routesMadeAt) >= justMade) return false;
    return tables.hosts.contains(*network) || coveredByNetworkLocked(*network, *tables.plan);
}

std::optional<std::string> SplitRoutes::listedSiteLocked(const IPNetwork& address,
                                                         const std::vector<std::string>& names, Uptime now) const {
    if (!tables.plan || tables.plan->mode == Policy::ListMode::blocklist || tables.stopped) return std::nullopt;
    const Plan& plan = *tables.plan;
    std::vector<std::string_view> candidates;
    if (auto host = tables.hosts.find(address); host != tables.hosts.end()) {
        // Names kept with the host route come before those passed in, so a listed one among them
        // wins. The views point into `tables` and `names`, hence the copies returned below.
        candidates.assign(host->second.names.begin(), host->second.names.end());  // sorted as text
    }
    candidates.insert(candidates.end(), names.begin(), names.end());
    const auto listed = std::find_if(candidates.begin(), candidates.end(),
                                     [&](std::string_view name) { return isListedLocked(name, plan, now); });
    if (listed == candidates.end()) return std::nullopt;
    if (plan.list->contains(*listed)) return std::string(*listed);
    // Reports the site behind an alias: if cdn.example.net is accepted through an alias whose
    // origin is example.com, and is not on the list itself, the answer is example.com.
    if (auto alias = tables.aliases.find(*listed); alias != tables.aliases.end()) return alias->second.origin;
    return std::string(*listed);
}

std::optional<std::string> SplitRoutes::listedSite(const IPNetwork& address, const std::vector<std::string>& names) {
    Hold hold(*this);
    return listedSiteLocked(address, names, Uptime::now());
}

std::optional<std::string> SplitRoutes::listedSite(const std::string& address) {
    const auto network = routable(address);
    if (!network) return std::nullopt;
    return listedSite(*network, neighbours.lookedUpNames(address));
}

void SplitRoutes::wentShared(const std::optional<std::string>& host, const std::string& address) {
    const std::string site = host ? Policy::lookupName(*host) : std::string();
    if (site.empty()) return;
    // listedSite takes a Hold of its own, so it is asked before this method takes one.
    const auto listed = listedSite(address);
    if (!listed) return;
    Hold hold(*this);
    auto& shared = tables.shared;
    const auto known = std::find_if(shared.begin(), shared.end(), [&](const auto& entry) { return entry.site == site; });
    if (known != shared.end()) {
        // A known site is taken out and put back at the front, which keeps the latest first and
        // writes the note just for a site not in the list.
        shared.erase(known);
    } else {
        noteLocked([listed = *listed](const platform::Logger& log) {
            log.info("split routes: a site off the list let through directly at the address of %{private,mask.hash}s",
                     listed);
        });
    }
    shared.push_front({site, *listed});
    // Drops the entry that has gone longest without being seen; if that site comes back, it is
    // noted again.
    if (shared.size() > sharedLimit) shared.pop_back();
}

SplitRoutes::Resolver SplitRoutes::resolver(const std::optional<std::string>& name, bool waits) {
    const std::string normal = name ? Policy::lookupName(*name) : std::string();
    if (normal.empty()) return Resolver::none();
    const Policy policy = neighbours.currentPolicy();
    // The list in force can be ahead of the plan. A name listed here but not yet in the plan waits
    // while routes are pending, if the caller can wait; otherwise it gets none.
    const bool listedNow = isAllowlist(policy) && policy.list->contains(normal);
    const Uptime now = Uptime::now();

    Hold hold(*this);
    if (tables.stopped) return Resolver::none();
    const bool settling = waits && routesPendingLocked(now);
    if (!tables.plan) return settling && listedNow ? Resolver::wait() : Resolver::none();
    const Plan& plan = *tables.plan;
    if (plan.mode == Policy::ListMode::blocklist) return Resolver::none();
    if (!isListedLocked(normal, plan, now)) return settling && listedNow ? Resolver::wait() : Resolver::none();
    // Even a name the plan knows waits here, because its servers could change with the routes
    // still to come.
    if (settling) return Resolver::wait();
    // Without a tunnel there is nothing to ask past, so the usual resolver will do.
    if (plan.tunnels.empty()) return Resolver::none();
    auto servers = plan.network.servers(plan.global);
    if (servers.empty()) return Resolver::none();
    return Resolver{Resolver::Kind::ask, std::move(servers), plan.network.interface, !plan.network.router6};
}

void SplitRoutes::whenRoutesSettled(double within, std::function<void()> callback) {
    // Shared by the waiter and the timer, so the callback runs once, whichever comes first. A
    // waiter may stay in the table after its time has run out; running it then does nothing.
    const platform::OnceCompletion<> once(std::move(callback));
    bool waiting = false;
    {
        Hold hold(*this);
        waiting = !tables.stopped && routesPendingLocked(Uptime::now());
        if (waiting) {
            auto& waiters = tables.settleWaiters;
            // The dropped ones still run when their time runs out.
            if (waiters.size() > waiterLimit) waiters.erase(waiters.begin(), waiters.begin() + waitersDropped);
            waiters.push_back([once] { once(); });
        }
    }
    if (!waiting) {
        // With nothing to wait for, the callback runs on the caller's thread before this method
        // returns, but after the Hold has ended.
        once();
        return;
    }
    platform::DispatchQueue::global().asyncAfter(within, [once] { once(); });
}

void SplitRoutes::releaseWaiters(int64_t generation, bool force) {
    std::vector<std::function<void()>> released;
    {
        Hold hold(*this);
        if (!force) {
            // The settled generation can only rise: after 7, a late report of 5 leaves it at 7. If
            // routes are still pending then, the waiters stay. `force` skips both steps and lets
            // everyone go.
            tables.settledGeneration = std::max(tables.settledGeneration, generation);
            if (routesPendingLocked(Uptime::now())) return;
        }
        // The swap empties the table under the Hold, so a waiter added later belongs to the next
        // release. The callbacks then run on the global queue and cannot hold up the caller.
        released.swap(tables.settleWaiters);
    }
    for (auto& waiter : released) platform::DispatchQueue::global().async(std::move(waiter));
}

}  // namespace fenwarden
