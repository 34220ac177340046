#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace fenwarden {

// Denied programs whose rule also covers the programs they launch, and the
// launched programs taken out of each such rule.
struct LaunchedRules {
    std::vector<std::string> denied;
    std::map<std::string, std::vector<std::string>> deniedExcept;

    bool operator==(const LaunchedRules&) const = default;

    // Each key on its own: a missing or unreadable one is empty. Nothing only
    // when the value is not an object.
    static std::optional<LaunchedRules> fromJSON(const nlohmann::json& json);
};

// Both keys, always.
void to_json(nlohmann::json& json, const LaunchedRules& rules);

}  // namespace fenwarden
