#pragma once

// The whole set of user settings the filter works from, as the application
// sends it and the extension stores it ("config.json"), and its compilation
// into the policies.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "FenwardenRules/Policy/Policy.h"

namespace fenwarden {

struct FilterConfig {
    Policy::Mode mode = Policy::Mode::enforce;
    std::optional<Policy::ListMode> listMode;  // absent: the user has not chosen
    std::string listText;                      // the allow list as the user keeps it
    std::string blockText;                     // the block list as the user keeps it
    std::string linkListText;                  // from the allow list's enabled subscriptions
    std::string linkBlockText;                 // from the block list's enabled subscriptions
    std::vector<std::string> deniedApps;       // "Always Blocked" programs
    std::vector<std::string> deniedLaunched;   // denied entries that also cover what they launch
    std::map<std::string, std::vector<std::string>> deniedLaunchedExcept;  // launched programs not covered
    std::string closedText;                    // "Always Blocked" sites as the user keeps them
    std::string linkClosedText;                // from the "Always Blocked" subscriptions
    bool checkRoutes = true;
    bool checkLookups = true;
    bool allowServer = true;
    bool trafficStatistics = false;
    bool addressStatistics = false;
    bool splitRoutes = false;

    bool operator==(const FilterConfig&) const = default;

    struct Policies {
        Policy extended;  // with denied programs, "Always Blocked" sites and launch rules
        Policy basic;     // the two lists and the switches only
    };
    // The allow and block lists are read once and shared by both policies.
    Policies policies() const;
    Policy policy(bool extended) const;

    // The allow list's first names, as a resolver entry takes them: the own
    // text's names, then the subscriptions' others, each part sorted; at most
    // `limit`, and how many were left out. `allowList` is the list compiled
    // from this configuration's two allow texts.
    struct LeadingNames {
        std::vector<std::string> names;
        int64_t leftOut = 0;

        bool operator==(const LeadingNames&) const = default;
    };
    static constexpr size_t resolverNameLimit = 1000;
    LeadingNames leadingAllowedNames(const SiteList& allowList, size_t limit = resolverNameLimit) const;

    // Tolerant: every missing, null or faulty key takes its default, so an
    // older or newer writer's document, or an empty object, always reads.
    // Nothing only when the top level is not an object.
    static std::optional<FilterConfig> fromJSON(const nlohmann::json& json);
    // Nothing when the text is not JSON or its top level is not an object.
    static std::optional<FilterConfig> fromJSONText(std::string_view text);
};

// Keys in the record's coding order in an ordered_json; "listMode" left out
// while absent, and the five later keys while at their defaults.
void to_json(nlohmann::ordered_json& json, const FilterConfig& config);
void to_json(nlohmann::json& json, const FilterConfig& config);
// Moves the list texts into the document instead of copying them.
void to_json(nlohmann::ordered_json& json, FilterConfig&& config);

}  // namespace fenwarden
