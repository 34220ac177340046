#pragma once

// The status reply: what the application follows of the filter's state.
// The filter state's snapshot fills most of it, the full add-on adds what
// only it knows, and the control server adapts it to the caller.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "FenwardenRules/Events/FilterEvent.h"
#include "FenwardenRules/Policy/Policy.h"
#include "FenwardenRules/Proxy/ProxySettings.h"
#include "FilterExtension/Records/SiteWatchReport.h"
#include "FilterExtension/Records/SplitRoutesReport.h"
#include "Platform/Time/Date.h"

namespace fenwarden {

struct FilterStatus {
    Policy::Mode mode = Policy::Mode::observe;
    // When a mode set for a while goes back.
    std::optional<platform::Date> revertAt{};
    // Entries of the site list that the current list mode uses.
    int64_t listEntries = 0;
    // The interface of the default route.
    std::optional<std::string> route{};
    bool tunnelUp = false;
    // Allowed connections by reason, and "blocked" and "wouldBlock".
    std::map<std::string, int64_t> counts{};
    // The latest events, at most 50; empty for a caller that is not the owner.
    std::vector<FilterEvent> recent{};
    platform::Date startedAt{};
    std::optional<bool> armed{};
    std::optional<bool> lookupsPast{};
    std::optional<bool> chosen{};
    std::optional<bool> programsSearched{};
    std::optional<int64_t> blockedToday{};
    std::optional<bool> yieldedToTamsel{};
    std::optional<std::vector<std::string>> proposedApps{};
    std::optional<std::vector<std::string>> connectingApps{};
    std::optional<bool> filtering{};
    std::optional<std::vector<std::string>> ownLookups{};
    std::optional<std::vector<std::string>> closedUnseen{};
    // Set only in the view of a caller that is not the owner.
    std::optional<bool> elsewhere{};
    std::optional<bool> mayTakeControl{};
    std::optional<bool> rulesFailed{};
    std::optional<std::vector<std::string>> askingApps{};
    std::optional<bool> signInBlocked{};
    std::optional<std::string> proxyClient{};
    // `proxyUncheckedAutoConfig` or "unseen".
    std::optional<std::string> proxyUnchecked{};
    std::optional<std::string> proxyOwner{};
    std::optional<bool> proxyElsewhere{};
    std::optional<SiteWatchReport> siteWatch{};
    std::optional<SplitRoutesReport> splitRoutes{};

    static std::optional<FilterStatus> fromJSON(const nlohmann::json& json);
    bool operator==(const FilterStatus&) const = default;
};

void to_json(nlohmann::json& json, const FilterStatus& status);

}  // namespace fenwarden
