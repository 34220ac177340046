#pragma once

// The path along which a pass measures each watched site, chosen from the
// filter's rules: a site the filter sends past the secure connection must be
// measured where its traffic really leaves, or its exit country would be
// wrong. Built on the main thread at the start of a pass; the checks only
// read it.

#include <functional>
#include <optional>
#include <string_view>

#include "FenwardenRules/Configuration/FilterConfig.h"
#include "FenwardenRules/Policy/Policy.h"
#include "FilterExtension/Records/FilterStatus.h"

namespace fenwarden {

struct WayRules {
    enum class Way {
        // The application's own probe over the device's usual route.
        usual,
        // The daemon's measurement on the physical network.
        byFilter,
        // The application's own probe, held to tunnel interfaces.
        throughTunnel,
        // Not measured at all: the secure connection is down and the filter
        // would not let the site through directly.
        unavailable,
    };

    Policy policy{};
    bool tunnelUp = false;
    bool splitRoutes = false;

    // Absent, so that every site takes the usual path, unless the filter
    // reported a status that enforces and is not disarmed. `policy` is asked
    // only when rules are made.
    static std::optional<WayRules> from(const std::optional<FilterStatus>& status,
                                        const std::function<Policy()>& policy);

    Way way(std::string_view host) const;

private:
    bool letsThroughDirectly(std::string_view host) const;
};

// The compiled rules of the last configuration seen, so that passes with an
// unchanged configuration do not compile it again.
class PolicyCache {
public:
    const Policy& policy(const FilterConfig& config);

private:
    // Always compiled extended: the pass judges sites as the daemon does,
    // denied programs and "Always Blocked" sites included.
    struct Entry {
        FilterConfig config;
        Policy policy;
    };
    std::optional<Entry> cache{};
};

}  // namespace fenwarden
