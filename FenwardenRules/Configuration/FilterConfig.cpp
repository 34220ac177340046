/*
 * Converts the filter's settings to and from JSON and compiles them into policies. Reading from
 * text first takes the large list texts out of the document, builds the configuration from the
 * rest and then moves the texts into their fields; writing creates the keys first and fills in the
 * texts last. For compilation, ConfigLists reads the site lists and policiesWithLists makes both
 * policies from them. The leading names come from an already compiled allow list, with the own
 * text's names ahead of the others.
 */
#include "FenwardenRules/Configuration/FilterConfig.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "FenwardenRules/Configuration/ConfigLists.h"
#include "FenwardenRules/Configuration/FilterConfigTexts.h"
#include "Platform/Data/JSON.h"
#include "Platform/Text/JSONTexts.h"

namespace fenwarden {

namespace {

// A configuration given as an rvalue gives its list texts away. They go in
// last, into keys already in place: an ordered document keeps its keys in a
// vector, which copies what it holds whenever it grows.
template <typename Json, typename Config>
void writeConfig(Json& json, Config&& config) {
    json = Json::object();
    json["mode"] = config.mode;
    if (config.listMode) json["listMode"] = *config.listMode;
    json["listText"] = "";
    json["blockText"] = "";
    json["deniedApps"] = config.deniedApps;
    json["checkRoutes"] = config.checkRoutes;
    json["linkListText"] = "";
    json["linkBlockText"] = "";
    json["checkLookups"] = config.checkLookups;
    json["allowServer"] = config.allowServer;
    json["trafficStatistics"] = config.trafficStatistics;
    json["addressStatistics"] = config.addressStatistics;
    if (!config.deniedLaunched.empty()) json["deniedLaunched"] = config.deniedLaunched;
    if (!config.deniedLaunchedExcept.empty()) json["deniedLaunchedExcept"] = config.deniedLaunchedExcept;
    if (!config.closedText.empty()) json["closedText"] = "";
    if (!config.linkClosedText.empty()) json["linkClosedText"] = "";
    if (config.splitRoutes) json["splitRoutes"] = true;
    for (const std::string_view key : FilterConfigTexts::keys()) {
        // An empty closedText or linkClosedText got no key above, so contains() skips it here. The
        // forward casts the whole configuration, but only the selected member is moved from, so
        // later rounds still find their texts; a const configuration is copied instead.
        if (json.contains(key)) json[std::string(key)] = std::forward<Config>(config).*FilterConfigTexts::field(key);
    }
}

// The `limit` smallest names of the set that `without` does not hold, sorted,
// and how many names it left out; the views point into the set.
std::pair<std::vector<std::string_view>, size_t> smallestNames(const DomainSet& names, const DomainSet* without,
                                                               size_t limit) {
    std::vector<std::string_view> smallest;  // a heap, largest first, while it fills
    size_t found = 0;
    for (const std::string_view name : names) {
        if (without && without->contains(name)) continue;
        ++found;
        // The front of the heap is the largest name kept so far, so one comparison decides whether
        // a new name belongs. With limit 2 and the names c, a, b, the heap holds c and a; b is
        // smaller than c and replaces it, which gives a, b and one name left out.
        if (smallest.size() < limit) {
            smallest.push_back(name);
            std::push_heap(smallest.begin(), smallest.end());
        } else if (limit > 0 && name < smallest.front()) {
            std::pop_heap(smallest.begin(), smallest.end());
            smallest.back() = name;
            std::push_heap(smallest.begin(), smallest.end());
        }
    }
    std::sort_heap(smallest.begin(), smallest.end());
    return {std::move(smallest), found - std::min(found, limit)};
}

}  // namespace

FilterConfig::Policies FilterConfig::policies() const { return policiesWithLists(*this, ConfigLists::read(*this)); }

Policy FilterConfig::policy(bool extended) const {
    ConfigLists::Kept kept;
    if (!extended) kept.closed = SharedSiteList();  // the basic policy has no use for it
    // Both policies are made in either case. For the basic one the extended policy lacks its
    // closed sites, which does no harm because it is dropped here.
    auto [withRules, basic] = policiesWithLists(*this, ConfigLists::read(*this, kept));
    return extended ? std::move(withRules) : std::move(basic);
}

FilterConfig::LeadingNames FilterConfig::leadingAllowedNames(const SiteList& allowList, size_t limit) const {
    const SiteList own(listText);
    const auto [first, ownLeft] = smallestNames(own.domains(), nullptr, limit);
    // The own names are excluded so that none is listed or counted twice, and only the room they
    // left is filled. With limit 3, own names a and b, and a compiled list of a to e, this adds c
    // and leaves out 2. If the own names fill the limit, the remaining limit is 0 and the call
    // only counts.
    const auto [others, othersLeft] = smallestNames(allowList.domains(), &own.domains(), limit - first.size());
    LeadingNames leading;
    // The views point into `own`, which ends with this method, so the names are copied into
    // strings.
    leading.names.assign(first.begin(), first.end());
    leading.names.insert(leading.names.end(), others.begin(), others.end());
    leading.leftOut = int64_t(ownLeft + othersLeft);
    return leading;
}

std::optional<FilterConfig> FilterConfig::fromJSON(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    using platform::readTolerant;
    // The initial values in the struct serve as the fallbacks, so a default changed there applies
    // here too.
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
    // This has to follow fromJSON, which builds a fresh configuration and would otherwise
    // overwrite the texts. field() gives null for an unknown key, so the keys handed to the parser
    // and the ones looked up here must come from the same table.
    for (auto& [key, taken] : read->texts) (*config).*FilterConfigTexts::field(key) = std::move(taken);
    return config;
}

void to_json(nlohmann::ordered_json& json, const FilterConfig& config) { writeConfig(json, config); }
void to_json(nlohmann::json& json, const FilterConfig& config) { writeConfig(json, config); }
void to_json(nlohmann::ordered_json& json, FilterConfig&& config) { writeConfig(json, std::move(config)); }

}  // namespace fenwarden
