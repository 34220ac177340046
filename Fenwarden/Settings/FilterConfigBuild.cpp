/*
 * Builds the filter's configuration from the settings in memory and changes none of them. The
 * user's own lists go in as joined lines. Enabled subscriptions are sorted into three texts, by
 * their closed flag first and their list mode second, so one subscription never feeds two of them.
 * Launcher rules pass through activeLaunchedRules(), which leaves out programs that are not denied
 * now.
 */
#include "Fenwarden/Settings/FilterSettings.h"

namespace fenwarden {

FilterConfig FilterSettings::config() const {
    using Policy::ListMode::allowlist, Policy::ListMode::blocklist;
    FilterConfig config;
    if (listModeChosen) config.listMode = listMode.get();
    config.listText = joinedLines(ownList);
    config.blockText = joinedLines(blockList);
    config.deniedApps = deniedApps;
    config.checkRoutes = checkRoutes;
    config.linkListText = subscriptionText([](const ListLink& link) { return !link.closed && link.listMode == allowlist; });
    config.linkBlockText = subscriptionText([](const ListLink& link) { return !link.closed && link.listMode == blocklist; });
    config.checkLookups = checkLookups;
    config.allowServer = allowServer;
    config.trafficStatistics = trafficStatistics;
    config.addressStatistics = addressStatistics;
    // A separate copy, so its parts can be moved out while the stored rules stay whole.
    LaunchedRules active = activeLaunchedRules();
    config.deniedLaunched = std::move(active.denied);
    for (auto& [identity, exceptions] : active.deniedExcept) {
        // A program with an empty exception list is still in deniedLaunched, so it stays denied,
        // just without exceptions.
        if (!exceptions.empty()) config.deniedLaunchedExcept.emplace(identity, std::move(exceptions));
    }
    config.closedText = joinedLines(closedList);
    config.linkClosedText = subscriptionText([](const ListLink& link) { return link.closed; });
    config.splitRoutes = splitRoutes;
    return config;
}

// A subscription without entries still gives its line, which the list text
// format skips as empty.
std::string FilterSettings::subscriptionText(const std::function<bool(const ListLink&)>& feeds) const {
    TextList texts;
    for (const auto& link : links.get()) {
        if (!link.enabled || !feeds(link)) continue;
        // Removed entries stay in linkEntries and are left out only here: with a, b and c
        // downloaded and b removed, the text is "a\nc".
        TextList kept;
        if (auto found = linkEntries.get().find(link.url); found != linkEntries.get().end()) {
            for (const auto& entry : found->second) {
                if (!link.removed.contains(entry)) kept.push_back(entry);
            }
        }
        texts.push_back(joinedLines(kept));
    }
    return joinedLines(texts);
}

}  // namespace fenwarden
