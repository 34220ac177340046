#include "FenwardenRules/Configuration/ConfigLists.h"

#include <set>
#include <string>
#include <utility>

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

SharedSiteList keptOrRead(const std::optional<SharedSiteList>& kept, const std::string& own,
                          const std::string& subscribed) {
    return kept ? *kept : SharedSiteList(joinedList(own, subscribed));
}

// The two lists and the switches; the filter state sets `listWaits` and
// `ownServers` afterwards.
Policy basicPolicy(const FilterConfig& config, const ConfigLists& lists) {
    return Policy(config.mode, config.listMode, lists.allowed, lists.blocked, {}, SharedSiteList(), config.checkRoutes,
                  config.checkLookups, config.allowServer, {});
}

void addExtendedRules(const FilterConfig& config, const ConfigLists& lists, Policy& policy) {
    policy.deniedApps = std::set<std::string>(config.deniedApps.begin(), config.deniedApps.end());
    policy.closed = lists.closed;
    policy.inheritDenied = std::set<std::string>(config.deniedLaunched.begin(), config.deniedLaunched.end());
    for (const auto& [entry, exceptions] : config.deniedLaunchedExcept) {
        policy.inheritDeniedExcept[entry] = std::set<std::string>(exceptions.begin(), exceptions.end());
    }
}

}  // namespace

ConfigLists ConfigLists::read(const FilterConfig& config, const Kept& kept) {
    return {keptOrRead(kept.allowed, config.listText, config.linkListText),
            keptOrRead(kept.blocked, config.blockText, config.linkBlockText),
            keptOrRead(kept.closed, config.closedText, config.linkClosedText)};
}

FilterConfig::Policies policiesWithLists(const FilterConfig& config, ConfigLists lists) {
    Policy basic = basicPolicy(config, lists);
    Policy extended = basic;
    addExtendedRules(config, lists, extended);
    return {std::move(extended), std::move(basic)};
}

}  // namespace fenwarden
