#include "FenwardenRules/Configuration/FilterConfig.h"

#include <nlohmann/json.hpp>

#include "FenwardenRules/Configuration/FilterConfigTexts.h"
#include "Platform/Data/JSON.h"
#include "Platform/Data/JSONTexts.h"

namespace fenwarden {

namespace {

// The own text and the subscriptions' text read as one, the subscriptions
// after a line break; read in two steps, the long subscription text is never
// copied.
SiteList joinedList(const std::string& own, const std::string& subscribed) {
    SiteList list(own);
    if (!subscribed.empty()) list.add(subscribed);
    return list;
}

// The two lists and the switches; the filter state sets `listWaits` and
// `ownServers` afterwards.
Policy basicPolicy(const FilterConfig& config) {
    return Policy(config.mode, config.listMode, SharedSiteList(joinedList(config.listText, config.linkListText)),
                  SharedSiteList(joinedList(config.blockText, config.linkBlockText)), {}, SharedSiteList(),
                  config.checkRoutes, config.checkLookups, config.allowServer, {});
}

void addExtendedRules(const FilterConfig& config, Policy& policy) {
    policy.deniedApps = std::set<std::string>(config.deniedApps.begin(), config.deniedApps.end());
    policy.closed = SharedSiteList(joinedList(config.closedText, config.linkClosedText));
    policy.inheritDenied = std::set<std::string>(config.deniedLaunched.begin(), config.deniedLaunched.end());
    for (const auto& [entry, exceptions] : config.deniedLaunchedExcept) {
        policy.inheritDeniedExcept[entry] = std::set<std::string>(exceptions.begin(), exceptions.end());
    }
}

template <typename Json>
void writeConfig(Json& json, const FilterConfig& config) {
    json = Json::object();
    json["mode"] = config.mode;
    if (config.listMode) json["listMode"] = *config.listMode;
    json["listText"] = config.listText;
    json["blockText"] = config.blockText;
    json["deniedApps"] = config.deniedApps;
    json["checkRoutes"] = config.checkRoutes;
    json["linkListText"] = config.linkListText;
    json["linkBlockText"] = config.linkBlockText;
    json["checkLookups"] = config.checkLookups;
    json["allowServer"] = config.allowServer;
    json["trafficStatistics"] = config.trafficStatistics;
    json["addressStatistics"] = config.addressStatistics;
    if (!config.deniedLaunched.empty()) json["deniedLaunched"] = config.deniedLaunched;
    if (!config.deniedLaunchedExcept.empty()) json["deniedLaunchedExcept"] = config.deniedLaunchedExcept;
    if (!config.closedText.empty()) json["closedText"] = config.closedText;
    if (!config.linkClosedText.empty()) json["linkClosedText"] = config.linkClosedText;
    if (config.splitRoutes) json["splitRoutes"] = true;
}

}  // namespace

FilterConfig::Policies FilterConfig::policies() const {
    Policy basic = basicPolicy(*this);
    Policy extended = basic;
    addExtendedRules(*this, extended);
    return {std::move(extended), std::move(basic)};
}

Policy FilterConfig::policy(bool extended) const {
    Policy policy = basicPolicy(*this);
    if (extended) addExtendedRules(*this, policy);
    return policy;
}

std::optional<FilterConfig> FilterConfig::fromJSON(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    using platform::readTolerant;
    const FilterConfig defaults;
    FilterConfig config;
    config.mode = readTolerant(json, "mode", defaults.mode);
    config.listMode = platform::readRequired<Policy::ListMode>(json, "listMode");  // faulty: absent
    config.listText = readTolerant(json, "listText", defaults.listText);
    config.blockText = readTolerant(json, "blockText", defaults.blockText);
    config.linkListText = readTolerant(json, "linkListText", defaults.linkListText);
    config.linkBlockText = readTolerant(json, "linkBlockText", defaults.linkBlockText);
    config.deniedApps = readTolerant(json, "deniedApps", defaults.deniedApps);
    config.deniedLaunched = readTolerant(json, "deniedLaunched", defaults.deniedLaunched);
    config.deniedLaunchedExcept = readTolerant(json, "deniedLaunchedExcept", defaults.deniedLaunchedExcept);
    config.closedText = readTolerant(json, "closedText", defaults.closedText);
    config.linkClosedText = readTolerant(json, "linkClosedText", defaults.linkClosedText);
    config.checkRoutes = readTolerant(json, "checkRoutes", defaults.checkRoutes);
    config.checkLookups = readTolerant(json, "checkLookups", defaults.checkLookups);
    config.allowServer = readTolerant(json, "allowServer", defaults.allowServer);
    config.trafficStatistics = readTolerant(json, "trafficStatistics", defaults.trafficStatistics);
    config.addressStatistics = readTolerant(json, "addressStatistics", defaults.addressStatistics);
    config.splitRoutes = readTolerant(json, "splitRoutes", defaults.splitRoutes);
    return config;
}

std::optional<FilterConfig> FilterConfig::fromJSONText(std::string_view text) {
    auto read = platform::parseJSONTakingTexts(text, FilterConfigTexts::keys());
    if (!read) return std::nullopt;
    auto config = fromJSON(read->document);
    if (!config) return std::nullopt;
    for (auto& [key, taken] : read->texts) (*config).*FilterConfigTexts::field(key) = std::move(taken);
    return config;
}

void to_json(nlohmann::ordered_json& json, const FilterConfig& config) { writeConfig(json, config); }
void to_json(nlohmann::json& json, const FilterConfig& config) { writeConfig(json, config); }

}  // namespace fenwarden
