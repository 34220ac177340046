/*
 * Builds the ordered list of system rules that decides which flows reach the filter and which pass
 * without it. Inputs come through replaceable source functions, and the guard adds its own rules
 * at the end. The system takes the first rule that matches, so order carries meaning: filtering
 * exceptions stand before the broad local allow rules. An optional cap limits the client and guard
 * rules but not the fixed ones before them.
 */
#include "FenwardenFilter/FlowFilter/SystemRulesBuilder.h"

#include <algorithm>

#include "FenwardenFilter/FilterBase/FilterAddOn.h"
#include "FenwardenFilter/FilterBase/FilterEnvironment.h"
#include "FenwardenFilter/NetworkWatch/NetworkSettings.h"
#include "FenwardenFilter/NetworkWatch/ProxyWatch.h"
#include "FenwardenFilter/SystemRules/TunnelGuard.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {
namespace {

using platform::NEFilterAction;
using platform::NENetworkRuleProtocol;
using platform::NETrafficDirection;

SystemRule outbound(std::string address, int prefix, std::string port, NENetworkRuleProtocol proto,
                    NEFilterAction action) {
    return {std::move(address), prefix, std::move(port), std::nullopt, 0, "0", proto, NETrafficDirection::outbound,
            action};
}

}  // namespace

// The functions fetch their values when called, so each build sees the current state and not that
// of construction.
SystemRulesBuilder::Sources SystemRulesBuilder::Sources::standard() {
    Sources sources;
    sources.yields = [] {
        const auto addOn = FilterEnvironment::addOn();
        return addOn && addOn->yields();
    };
    sources.policy = [] { return FilterState::shared().currentPolicy(); };
    sources.sandboxed = [] { return FilterEnvironment::current().sandboxed; };
    sources.proxyEndpoints = [](bool includingOwn) { return ProxyWatch::shared().endpoints(includingOwn); };
    sources.nativeVPN = [] { return NetworkSettings::shared().native(); };
    sources.clientTransports = [] { return FilterState::shared().clientTransports(); };
    sources.listsClose = [] { return FilterState::shared().listsClose(); };
    sources.now = [] { return platform::Clock::current().now(); };
    sources.uptime = [] { return platform::Clock::current().uptime(); };
    return sources;
}

SystemRulesBuilder::SystemRulesBuilder(Sources sources, TunnelGuard& guard, platform::Logger log)
    : sources(std::move(sources)), guard(guard), log(std::move(log)) {}

// A colon marks an IPv6 address. The full length, 128 or 32, makes the rule match that single
// host.
int SystemRulesBuilder::hostPrefix(const std::string& address) {
    return address.find(':') != std::string::npos ? 128 : 32;
}

std::vector<SystemRule> SystemRulesBuilder::localRules() {
    std::vector<SystemRule> rules;
    for (const auto& network : Policy::localNetworks)
        rules.push_back({std::string(network.address), network.prefix, "0", std::nullopt, 0, "0",
                         NENetworkRuleProtocol::any, NETrafficDirection::any, NEFilterAction::allow});
    return rules;
}

// While the add-on yields, only the local rules are returned and unmatched flows are allowed.
// Otherwise the default action sends each unmatched flow to the filter.
SystemRules SystemRulesBuilder::build(std::optional<int64_t> cap) const {
    const Policy policy = sources.policy();
    if (sources.yields()) {
        // The guard forgets what it no longer needs, though nothing of it is applied.
        guard.systemRules(policy, false, 0, true, sources.now(), sources.uptime());
        return {localRules(), NEFilterAction::allow};
    }

    std::vector<SystemRule> rules;
    for (const auto& [host, port] : sources.proxyEndpoints(!sources.sandboxed()))
        rules.push_back(outbound(host, hostPrefix(host), port, NENetworkRuleProtocol::TCP, NEFilterAction::filterData));
    for (const auto& network : Policy::localNetworks) {
        // Port 53 on local networks is filtered ahead of their allow rules. The two loopback
        // entries are left out, so lookups to them fall under the allow rule.
        if (network.address == "127.0.0.0" || network.address == "::1") continue;
        rules.push_back(outbound(std::string(network.address), network.prefix, "53", NENetworkRuleProtocol::any,
                                 NEFilterAction::filterData));
    }
    if (!policy.checkLookups) {
        for (const char* any : {"0.0.0.0", "::"})
            rules.push_back(outbound(any, 0, "853", NENetworkRuleProtocol::any, NEFilterAction::allow));
    }
    const auto local = localRules();
    rules.insert(rules.end(), local.begin(), local.end());
    if (sources.nativeVPN()) {
        for (const char* any : {"0.0.0.0", "::"}) {
            for (const char* port : {"500", "4500", "1701"})
                rules.push_back(outbound(any, 0, port, NENetworkRuleProtocol::UDP, NEFilterAction::allow));
        }
    }

    // Counts the rules at the moment of each call. With a cap of 100 and 90 rules it gives 10, and
    // never less than 0. Without a cap it also gives 0, which is why the callers look at cap
    // separately.
    const auto roomLeft = [&] { return cap ? std::max<int64_t>(0, *cap - int64_t(rules.size())) : int64_t(0); };
    const auto clients = sources.clientTransports();
    // Clients are served before the guard. With room for 10 and 4 clients the guard gets 6; with
    // 12 clients, the first 10 get rules and the guard has no room.
    const size_t clientCount = cap ? std::min<size_t>(clients.size(), size_t(roomLeft())) : clients.size();
    for (size_t index = 0; index < clientCount; ++index) {
        const auto& client = clients[index];
        rules.push_back(outbound(client.address, hostPrefix(client.address), client.port,
                                 client.udp ? NENetworkRuleProtocol::UDP : NENetworkRuleProtocol::TCP,
                                 NEFilterAction::allow));
    }

    // Passing !cap lets the guard tell a missing cap from a full list, as the room is 0 in both
    // cases.
    const auto guardRules =
        guard.systemRules(policy, sources.listsClose(), roomLeft(), !cap, sources.now(), sources.uptime());
    TunnelGuard::Counts counts;
    {
        // Read after systemRules has run, and under the guard's lock as guardedCountsLocked
        // requires. The lock is released before logging.
        std::lock_guard hold(guard.lock);
        counts = guard.guardedCountsLocked();
    }
    if (!guardRules.empty() || counts.withoutRule > 0)
        log.log("guarded past the tunnel: %ld sockets, %ld addresses, %ld of them without a rule for want of room",
                counts.sockets, counts.addresses, counts.withoutRule);
    // Appended last, so the guard's rules do not override any earlier rule that matches the same
    // flow.
    rules.insert(rules.end(), guardRules.begin(), guardRules.end());
    return {std::move(rules), NEFilterAction::filterData};
}

}  // namespace fenwarden
