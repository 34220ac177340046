#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FenwardenFilter/FilterState/FilterState.h"
#include "FenwardenFilter/SystemRules/SystemRules.h"
#include "FenwardenRules/Policy/Policy.h"
#include "Platform/Logging/Logger.h"
#include "Platform/Time/Date.h"

namespace fenwarden {

class TunnelGuard;

// Builds the system filter rules: which flows the system hands the filter
// and which pass unseen. Local proxies and local DNS always reach the filter,
// local networks, the system's own VPN and the VPN clients' servers pass,
// the tunnel guard adds its rules, and every other flow is filtered. While the
// add-on yields, only local traffic is named and the rest passes.
//
// Reads each source once, under that source's own lock; the guard takes its
// own lock for its rules, and its counts are read under it here.
class SystemRulesBuilder {
public:
    struct Sources {
        std::function<bool()> yields;
        std::function<Policy()> policy;
        std::function<bool()> sandboxed;
        std::function<std::vector<std::pair<std::string, std::string>>(bool includingOwn)> proxyEndpoints;
        std::function<bool()> nativeVPN;
        std::function<std::vector<FilterState::Endpoint>()> clientTransports;
        std::function<bool()> listsClose;
        std::function<platform::Date()> now;
        std::function<double()> uptime;

        static Sources standard();
    };

    SystemRulesBuilder(Sources sources, TunnelGuard& guard, platform::Logger log);

    // The set; `cap` bounds the rules (none: unbounded) after a refusal.
    SystemRules build(std::optional<int64_t> cap) const;

private:
    static std::vector<SystemRule> localRules();
    static int hostPrefix(const std::string& address);

    const Sources sources;
    TunnelGuard& guard;
    const platform::Logger log;
};

}  // namespace fenwarden
