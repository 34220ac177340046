#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Fenwarden/Settings/FilterSettings.h"

namespace fenwarden {

// Everything the settings store keeps for the user, as one value: compared,
// normalised and applied by the store, and embedded in the settings file.
struct FilterSettings::Snapshot {
    Policy::ListMode listMode = Policy::ListMode::allowlist;
    TextList ownList;
    TextList blockList;
    TextList closedList;
    TextList deniedApps;
    LaunchedRules launched;
    std::vector<ListLink> links;
    bool checkLookups = true;
    bool allowServer = true;
    bool checkRoutes = true;
    bool trafficStatistics = false;
    bool addressStatistics = false;
    bool splitRoutes = false;

    bool operator==(const Snapshot&) const = default;

    // Only the current mode's list and subscriptions, and launcher rules only
    // for denied programs; "Always Blocked" is left alone. Idempotent.
    Snapshot normalized() const;

    // Key by key: a missing or unreadable key takes its default. Nothing only
    // when the value is not an object.
    static std::optional<Snapshot> fromJSON(const nlohmann::json& json);
};

// All thirteen keys, always.
void to_json(nlohmann::json& json, const FilterSettings::Snapshot& snapshot);

}  // namespace fenwarden
