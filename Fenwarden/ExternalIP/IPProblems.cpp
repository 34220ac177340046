/*
 * Turns the route watch's results into the list of problems to show, and works out which notices
 * must be posted or withdrawn when that list changes. A general failure yields one problem for the
 * whole list; otherwise each site is judged on its own. `IPNotices` remembers the text last posted
 * under each key, so every list is compared with the one before.
 */
#include "Fenwarden/ExternalIP/IPProblems.h"

#include <set>

#include "Fenwarden/Core/CountryNames.h"
#include "Fenwarden/Core/Texts.h"

namespace fenwarden {

namespace {

using IPProblem = UIModel::IPProblem;

// A comma in the measured country means several were seen, which selects the plural text. The last
// field lets only sites that don't block on a mismatch raise a notice.
IPProblem outsideProblem(const Site& site, const RouteWatch::Mismatch& mismatch) {
    std::string summary = mismatch.rule.summary();
    std::string detail =
        mismatch.country.find(',') != std::string::npos
            ? localizedFormat("Countries: %1$@. Expected: %2$@.", countryList(mismatch.country), summary)
            : localizedFormat("Country: %1$@. Expected: %2$@", countryName(mismatch.country, appLanguage()), summary);
    return IPProblem{localizedFormat("%@: the condition isn't met", site.title()), std::move(detail), site.id,
                     IPProblem::Outside{mismatch.country, mismatch.rule}, !site.blocksOnMismatch()};
}

std::optional<IPProblem> siteProblem(const Site& site, const RouteWatch& watch) {
    RouteWatch::Mismatch mismatch = watch.mismatch(site.id);
    switch (mismatch.kind) {
    case RouteWatch::Mismatch::Kind::none:
        return std::nullopt;
    case RouteWatch::Mismatch::Kind::failed:
        return IPProblem{localizedFormat("%@: check failed", site.title()), std::nullopt, site.id, IPProblem::Failed{},
                         true};
    case RouteWatch::Mismatch::Kind::outside:
        return outsideProblem(site, mismatch);
    }
    return std::nullopt;
}

}  // namespace

std::vector<IPProblem> ipProblems(const std::vector<Site>& sites, const RouteWatch& watch, bool online) {
    std::vector<platform::UUID> ids;
    for (const Site& site : sites) ids.push_back(site.id);
    std::optional<bool> allFailed = watch.allFailed(ids, online);
    // The result has three states: false means offline, true means every check failed, and empty
    // equals neither, so the sites are then looked at singly.
    if (allFailed == false)
        return {IPProblem{localizedFormat("No internet connection"), std::nullopt, std::nullopt, IPProblem::Offline{},
                          true}};
    if (allFailed == true)
        return {IPProblem{localizedFormat("Couldn't check the sites"),
                          localizedFormat("Check your internet connection"), std::nullopt, IPProblem::AllFailed{},
                          true}};
    std::vector<IPProblem> problems;
    for (const Site& site : sites)
        if (auto problem = siteProblem(site, watch)) problems.push_back(std::move(*problem));
    return problems;
}

// Compares by title and body: an unchanged problem posts nothing, while a changed country posts
// again under the same key. A problem that is gone, or no longer notifies, is withdrawn.
IPNotices::Changes IPNotices::update(const std::vector<IPProblem>& problems) {
    Changes changes;
    std::map<platform::UUID, std::string> current;
    for (const IPProblem& problem : problems) {
        if (!problem.notifies) continue;
        platform::UUID key = problem.site.value_or(platform::UUID());
        std::string body = problem.detail.value_or("");
        std::string text = problem.title + "\n" + body;
        auto before = posted.find(key);
        if (before == posted.end() || before->second != text)
            changes.post.push_back({siteNotificationIDs({key}).front(), problem.title, body});
        current[key] = std::move(text);
    }
    std::set<platform::UUID> gone;
    for (const auto& [key, text] : posted)
        if (!current.contains(key)) gone.insert(key);
    if (!gone.empty()) changes.withdraw = siteNotificationIDs(gone);
    // Replaced only after both comparisons, which need the previous texts.
    posted = std::move(current);
    return changes;
}

std::vector<std::string> IPNotices::withdrawAll() {
    std::set<platform::UUID> keys;
    for (const auto& [key, text] : posted) keys.insert(key);
    // With the memory cleared, the next update posts every problem that still notifies as new.
    posted.clear();
    return keys.empty() ? std::vector<std::string>{} : siteNotificationIDs(keys);
}

}  // namespace fenwarden
