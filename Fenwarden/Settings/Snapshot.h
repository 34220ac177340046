#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Fenwarden/Settings/FilterSettings.h"
#include "Platform/Time/DateCoding.h"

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
    // when the value is not an object. The subscriptions' dates as `dates`
    // codes them.
    static std::optional<Snapshot> fromJSON(const nlohmann::json& json,
                                            platform::DateCoding dates = platform::DateCoding::seconds);
};

// All thirteen keys, always; the subscriptions' dates as `dates` codes them.
// to_json writes seconds.
nlohmann::json snapshotJSON(const FilterSettings::Snapshot& snapshot, platform::DateCoding dates);
void to_json(nlohmann::json& json, const FilterSettings::Snapshot& snapshot);

}  // namespace fenwarden
