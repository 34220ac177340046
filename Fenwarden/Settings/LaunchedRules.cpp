/*
 * Converts launcher rules to and from the JSON object kept in the user defaults; reading and
 * writing must use the same two keys.
 */
#include "Fenwarden/Settings/LaunchedRules.h"

#include <nlohmann/json.hpp>

#include "Platform/Data/JSON.h"

namespace fenwarden {

std::optional<LaunchedRules> LaunchedRules::fromJSON(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    LaunchedRules rules;
    // The still empty member is handed in as the value to fall back on.
    rules.denied = platform::readTolerant(json, "denied", rules.denied);
    rules.deniedExcept = platform::readTolerant(json, "deniedExcept", rules.deniedExcept);
    return rules;
}

void to_json(nlohmann::json& json, const LaunchedRules& rules) {
    json = nlohmann::json::object();
    json["denied"] = rules.denied;
    json["deniedExcept"] = rules.deniedExcept;
}

}  // namespace fenwarden
