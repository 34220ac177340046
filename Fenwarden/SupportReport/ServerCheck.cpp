/*
 * Predicts a block by going from cheap facts to costly ones and stopping at the first that settles
 * it. Recent events come before the network state, and the configuration is built last.
 */
#include "Fenwarden/SupportReport/ServerCheck.h"

#include <algorithm>

#include "FenwardenRules/SiteLists/SiteList.h"
#include "Platform/Text/Text.h"

namespace fenwarden {

namespace {

constexpr double recentSeconds = 60;

bool isServerHost(std::string_view host, std::string_view serverHost) {
    const std::string lower = platform::text::lowercased(host);
    return lower == serverHost ||
           (lower.size() > serverHost.size() && lower.ends_with(serverHost) &&
            lower[lower.size() - serverHost.size() - 1] == '.');
}

}  // namespace

bool ownSiteBlockedRecently(const std::vector<FilterEvent>& events, const std::optional<std::string>& app,
                            platform::Date now, std::string_view serverHost) {
    if (!app) return false;
    return std::any_of(events.begin(), events.end(), [&](const FilterEvent& event) {
        return event.blocked && event.app == *app && now.secondsSince(event.time) <= recentSeconds && event.host &&
               isServerHost(*event.host, serverHost);
    });
}

bool ServerCheck::blocked() const {
    if (!status || status->mode != Policy::Mode::enforce) return false;
    // A status without these members counts as armed and not yielded.
    if (!status->armed.value_or(true) || status->yieldedToTamsel.value_or(false)) return false;
    if (allowServer) return false;
    // A block actually seen decides before any guess from the network or the lists.
    if (ownSiteBlockedRecently(status->recent, app, now, serverHost)) return true;
    if (!pathSatisfied || status->tunnelUp || listMode != Policy::ListMode::allowlist) return false;
    return !config().policy(false).list->contains(serverHost);
}

}  // namespace fenwarden
