// The guard's share of the system rules: which targets get rules within the
// room left, and the rules that keep their UDP inside the tunnel.

#include <algorithm>
#include <limits>
#include <tuple>

#include "FenwardenFilter/SystemRules/TunnelGuard.h"

namespace fenwarden {
namespace {

using Target = TunnelGuard::Target;

// Second sort key in plan: within one group, ports take room first, then IPv4 addresses, then
// IPv6.
int kindRank(const Target& target) {
    if (target.kind == Target::Kind::port) return 0;
    return target.isV6() ? 2 : 1;
}

// Every rule made here is outbound UDP with the remote port fixed at "0", which matches any port.
// Address rules pass "0" as the local port for the same effect.
SystemRule outboundUDP(platform::NEFilterAction action, const std::string& address, int prefix,
                       const IPNetwork& local, const std::string& localPort) {
    return SystemRule{address,     prefix,
                      "0",         local.address(),
                      local.prefix(), localPort,
                      platform::NENetworkRuleProtocol::UDP, platform::NETrafficDirection::outbound,
                      action};
}

// Callers pair this with prefix 0, so it matches every remote address of the network's own family.
std::string anyAddress(const IPNetwork& network) { return network.v6() ? "::" : "0.0.0.0"; }

}  // namespace

// The caller must hold the lock. Ages the shared state, clears the results of the previous round
// and returns copies, so that systemRules can plan without the lock.
TunnelGuard::Snapshot TunnelGuard::snapshotLocked(platform::Date now, bool active, double uptime) {
    const size_t before = lingering.size();
    // An entry whose time equals now is already over; only a later time keeps a target lingering.
    std::erase_if(lingering, [now](const auto& entry) { return !(entry.second > now); });
    if (lingering.size() != before) {
        auto gone = [this](const auto& entry) { return !isGuardedLocked(entry.first); };
        std::erase_if(owners, gone);
        std::erase_if(addressPorts, gone);
        std::erase_if(unboundBefore, gone);
        scheduleSaveLocked();
    }
    leftOut.clear();
    noRoom.clear();
    coming = std::set<Target>{};
    rulesActive = active;
    // Each current tunnel address gets a fresh time, active or not. One that disappears keeps its
    // last time, from which recentTunnels measures its age.
    for (const auto& address : tunnelAddresses) tunnels[address] = uptime;

    Snapshot snapshot;
    snapshot.ruled = ruled;
    snapshot.tunnels = tunnels;
    snapshot.real = realAddresses;
    for (const auto& [target, count] : open) snapshot.live.insert(target);
    for (const auto& [target, from] : inherited) snapshot.live.insert(target);
    // When inactive, targets stays empty and systemRules returns no rules, though live is filled.
    // When active, a target that is in targets but not in live is a lingering one.
    if (active) {
        snapshot.targets = snapshot.live;
        for (const auto& [target, until] : lingering) snapshot.targets.insert(target);
    }
    return snapshot;
}

// Keeps tunnels seen less than tunnelKeep ago, newest first up to limit, equal times settled by
// address text. With limit 2 and times 50, 90 and 70, those at 90 and 70 stay. Hosts outside
// guardedSpace are dropped afterwards, so fewer than limit may come back.
std::vector<IPNetwork> TunnelGuard::recentTunnels(const std::map<std::string, double>& tunnels, size_t limit,
                                                  double uptime) {
    std::vector<std::pair<double, std::string>> seen;
    for (const auto& [address, at] : tunnels) {
        if (uptime - at < tunnelKeep) seen.emplace_back(at, address);
    }
    std::sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    if (seen.size() > limit) seen.resize(limit);
    std::vector<IPNetwork> recent;
    for (const auto& [at, address] : seen) {
        const auto host = IPNetwork::fromAddress(address);
        if (!host) continue;
        const bool inside = std::any_of(guardedSpace().begin(), guardedSpace().end(),
                                        [&](const IPNetwork& range) { return range.contains(*host); });
        if (inside) recent.push_back(*host);
    }
    // IPv4 before IPv6, then by bytes: the times no longer matter, so the same set of tunnels
    // gives the same rule order on each call.
    std::sort(recent.begin(), recent.end(), [](const IPNetwork& a, const IPNetwork& b) {
        if (a.v6() != b.v6()) return b.v6();
        return std::ranges::lexicographical_compare(a.bytes(), b.bytes());
    });
    return recent;
}

std::vector<IPNetwork> TunnelGuard::tunnelCuts(const std::vector<IPNetwork>& recent,
                                               const std::set<std::string>& real) {
    std::vector<IPNetwork> realHosts;
    for (const auto& address : real) {
        if (auto host = IPNetwork::fromAddress(address)) realHosts.push_back(*host);
    }
    std::vector<IPNetwork> cuts;
    for (const auto& host : recent) {
        if (!host.v6()) {
            cuts.push_back(host);
            continue;
        }
        // A real address in the tunnel's /64 must stay guarded, so only the
        // tunnel's own address is cut out then.
        const auto subnet = *IPNetwork::fromBytes(host.bytes(), 64);
        const bool shared = std::any_of(realHosts.begin(), realHosts.end(),
                                        [&](const IPNetwork& other) { return subnet.contains(other); });
        cuts.push_back(shared ? host : subnet);
    }
    return cuts;
}

// Greedy choice by group, kind and text. A target that does not fit is skipped without ending the
// loop, so a cheaper one after it may still get in.
TunnelGuard::Plan TunnelGuard::plan(const Snapshot& snapshot, const Policy& policy, int64_t room, bool unlimited,
                                    size_t rest4, size_t rest6, size_t tunnelCount) {
    std::vector<Target> ordered(snapshot.targets.begin(), snapshot.targets.end());
    // 0 is live and ruled, 1 live and new, 2 lingering and ruled, 3 lingering and new. Live
    // targets that already have rules therefore claim room first.
    auto group = [&](const Target& target) {
        const bool live = snapshot.live.contains(target);
        const bool isRuled = snapshot.ruled.contains(target);
        return live ? (isRuled ? 0 : 1) : (isRuled ? 2 : 3);
    };
    std::sort(ordered.begin(), ordered.end(), [&](const Target& a, const Target& b) {
        return std::make_tuple(group(a), kindRank(a), std::cref(a.text)) <
               std::make_tuple(group(b), kindRank(b), std::cref(b.text));
    });

    const bool allowlist = policy.listMode == Policy::ListMode::allowlist;
    int64_t left = unlimited ? std::numeric_limits<int64_t>::max() : std::max<int64_t>(room, 0);
    Plan plan;
    for (const auto& target : ordered) {
        const bool address = target.kind == Target::Kind::address;
        // Listed addresses are reached beside the tunnel anyway in allow-list mode.
        if (address && allowlist && policy.list->containsIp(target.text)) {
            plan.covered.insert(target);
            continue;
        }
        // Must equal the number of rules systemRules emits for the target: a port takes a drop per
        // guarded range and an allow per recent tunnel, an address a drop per remaining block of
        // its family. With 5 ranges, 2 tunnels and room 10, one port costs 7 and leaves 3; a
        // second port is skipped, but an IPv4 address with 3 blocks fits.
        const size_t cost = !address ? guardedSpace().size() + tunnelCount : (target.isV6() ? rest6 : rest4);
        if (left < int64_t(cost)) continue;
        left -= int64_t(cost);
        (!address ? plan.ports : target.isV6() ? plan.v6 : plan.v4).push_back(target.text);
        plan.covered.insert(target);
    }
    // The lists were filled by priority; sorting by text keeps the rule order unchanged when a
    // target merely moves to another group.
    std::sort(plan.ports.begin(), plan.ports.end());
    std::sort(plan.v4.begin(), plan.v4.end());
    std::sort(plan.v6.begin(), plan.v6.end());
    return plan;
}

// Takes a snapshot under the lock, plans on the copies without it, then takes the lock again to
// publish coming and leftOut.
std::vector<SystemRule> TunnelGuard::systemRules(const Policy& policy, bool active, int64_t room, bool unlimited,
                                                 platform::Date now, double uptime) {
    Snapshot snapshot;
    {
        std::lock_guard guard(lock);
        snapshot = snapshotLocked(now, active, uptime);
    }
    if (snapshot.targets.empty()) return {};

    const auto recent = recentTunnels(snapshot.tunnels, recentTunnelLimit, uptime);
    const auto cuts = tunnelCuts(recent, snapshot.real);
    std::vector<IPNetwork> rest4, rest6;
    for (const auto& range : guardedSpace()) {
        // With the tunnels cut out of the local ranges, address drops cannot match tunnel traffic
        // and need no allow rules.
        for (auto& part : range.subtracting(cuts)) (part.v6() ? rest6 : rest4).push_back(std::move(part));
    }
    Plan plan = TunnelGuard::plan(snapshot, policy, room, unlimited, rest4.size(), rest6.size(), recent.size());
    {
        std::lock_guard guard(lock);
        coming = plan.covered;
        for (const auto& target : snapshot.targets) {
            if (!plan.covered.contains(target)) leftOut.insert(target);
        }
    }

    using platform::NEFilterAction;
    std::vector<SystemRule> rules;
    auto add = [&rules](NEFilterAction action, const std::string& address, int prefix, const IPNetwork& local,
                        const std::string& localPort) {
        rules.push_back(outboundUDP(action, address, prefix, local, localPort));
    };
    // Allows must precede the port drops, as rules are matched in order: the drop for a guarded
    // range also covers the tunnel address inside it.
    for (const auto& tunnel : recent) {
        for (const auto& port : plan.ports) add(NEFilterAction::allow, anyAddress(tunnel), 0, tunnel, port);
    }
    for (const auto& range : guardedSpace()) {
        for (const auto& port : plan.ports) add(NEFilterAction::drop, anyAddress(range), 0, range, port);
    }
    for (const auto& range : rest4) {
        for (const auto& address : plan.v4) add(NEFilterAction::drop, address, 32, range, "0");
    }
    for (const auto& range : rest6) {
        for (const auto& address : plan.v6) add(NEFilterAction::drop, address, 128, range, "0");
    }
    return rules;
}

}  // namespace fenwarden
