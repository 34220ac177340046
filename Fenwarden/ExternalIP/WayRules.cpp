/*
 * Chooses each site's measuring path from the filter's status and policy. Without an enforcing
 * status there are no rules; otherwise the tunnel's state is weighed first, then the split routes
 * and the list mode.
 */
#include "Fenwarden/ExternalIP/WayRules.h"

namespace fenwarden {

std::optional<WayRules> WayRules::from(const std::optional<FilterStatus>& status,
                                       const std::function<Policy()>& policy) {
    if (!status || status->mode != Policy::Mode::enforce || status->armed == false) return std::nullopt;
    bool splitRoutes = status->splitRoutes && status->splitRoutes->active;
    return WayRules{policy(), status->tunnelUp, splitRoutes};
}

WayRules::Way WayRules::way(std::string_view host) const {
    using ListMode = Policy::ListMode;
    if (!tunnelUp) {
        if (!letsThroughDirectly(host)) return Way::unavailable;
        return policy.listMode == ListMode::allowlist ? Way::byFilter : Way::usual;
    }
    if (!splitRoutes || !policy.listMode) return Way::usual;
    // With an allowlist, listed hosts go by the filter; in the other mode the block list's hosts
    // are held to the tunnel and the rest go by the filter.
    if (*policy.listMode == ListMode::allowlist) return policy.list->contains(host) ? Way::byFilter : Way::usual;
    return policy.blockList->contains(host) ? Way::throughTunnel : Way::byFilter;
}

bool WayRules::letsThroughDirectly(std::string_view host) const {
    Policy::ConnectionFacts facts{};
    facts.host = host;
    facts.path = Policy::Path::direct;
    facts.canSniff = true;
    return policy.decide(facts).verdict == Policy::Decision::Verdict::allow;
}

const Policy& PolicyCache::policy(const FilterConfig& config) {
    // The returned reference holds until a call with a different configuration replaces the entry.
    if (!cache || !(cache->config == config)) cache = Entry{config, config.policy(true)};
    return cache->policy;
}

}  // namespace fenwarden
