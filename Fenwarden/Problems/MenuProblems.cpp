/*
 * Works out from one filter status which problems the menu shows, and builds their texts, fixes
 * and notices. `problems` walks the checks from the most to the least urgent kind. The static
 * members decide whether a condition holds and with what words, and the free functions above them
 * turn that into a `MenuProblem`. Some conditions must persist before they are shown: `lasted`
 * keeps their start times in `problemSince` and arms one re-check, whose call comes back through
 * `recheckDue`. After that, the status has to be evaluated again for the problem to appear.
 */
#include "Fenwarden/Problems/MenuProblems.h"

#include <algorithm>

#include "Fenwarden/Core/CountryNames.h"
#include "Fenwarden/Core/CountryRule.h"
#include "Fenwarden/Core/Texts.h"

namespace fenwarden {

namespace {

using Selector = StatusMenuTarget::Selector;
using Kind = MenuProblem::Kind;

// How long a problem that goes through `lasted` must be present before it is listed.
constexpr double lastingSeconds = 10;
// Seconds added to the re-check's delay, so that it fires just after the deadline and `lasted`
// then finds the time fulfilled.
constexpr double recheckMargin = 0.1;
// Seconds for which a blocked site event counts as recent, and also how far ahead the problem's
// `expires` is set.
constexpr double closedSiteWindow = 60;
// Seconds after a change reported by the site watch during which blocked events are ignored.
constexpr double siteWatchSettle = 10;

// Returns a reference into the optional itself, so the status it belongs to must outlive the
// result. The static list stands in for a missing one.
const std::vector<std::string>& orEmpty(const std::optional<std::vector<std::string>>& list) {
    static const std::vector<std::string> empty;
    return list ? *list : empty;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// A problem whose notice repeats its title and detail.
MenuProblem withNotice(MenuProblem problem, std::string id, std::optional<std::string> category = std::nullopt) {
    // Title and detail are copied at this moment: a later change to the problem doesn't reach its
    // notice. The notice's program stays empty even when the problem has one, so a caller that
    // wants the icon sets it afterwards.
    problem.notice = MenuProblem::Notice{.id = std::move(id),
                                         .title = problem.title,
                                         .body = problem.detail,
                                         .program = std::nullopt,
                                         .category = std::move(category),
                                         .once = false};
    return problem;
}

MenuProblem elsewhereProblem(const FilterStatus& status) {
    MenuProblem problem{.kind = Kind::elsewhere,
                        .title = platform::localized("The filter is controlled from another account"),
                        .detail = platform::localized("Its lists and settings are in effect.")};
    // Without the right to take control the row is shown with no fix.
    if (isTrue(status.mayTakeControl))
        problem.fixes.push_back({platform::localized("Control from This Account…"), Selector::takeControl});
    return withNotice(std::move(problem), "elsewhere");
}

// Carries no notice and is no fault: it only asks for a decision. The subject tells the two fixes
// which program they act on.
MenuProblem askingProblem(const std::string& program, const MenuProblems::Facts& facts) {
    return {.kind = Kind::asking,
            .title = facts.programName(program),
            .detail = platform::localized("Has the signs of a program of the secure connection.") + "\n" +
                      platform::localized("Allow direct connections to its servers?"),
            .program = program,
            .fixes = {{platform::localized("Allow"), Selector::allowSecureConnectionApp},
                      {platform::localized("Ignore"), Selector::ignoreSecureConnectionApp}},
            .subject = program};
}

MenuProblem rulesFailedProblem() {
    return withNotice({.kind = Kind::rulesFailed,
                       .title = platform::localized("Filter rules not accepted"),
                       .detail = platform::localized("Some new connections are blocked. Restart the device."),
                       .fixes = {{platform::localized("Report a Problem…"), Selector::reportProblem}},
                       .fault = true},
                      "rules-failed");
}

MenuProblem signInProblem(const MenuProblems::Texts& texts) {
    return withNotice({.kind = Kind::signIn,
                       .title = texts.title,
                       .detail = texts.detail,
                       .fixes = {{platform::localized("Open Sign-In Page"), Selector::signIntoNetwork}},
                       .fault = true},
                      "sign-in", "sign-in");
}

MenuProblem ownLookupsProblem(const std::string& program, const FilterStatus& status,
                              const MenuProblems::Facts& facts) {
    // One sentence for each finding that applies, then the advice. A program in both lists gets
    // all three sentences.
    std::vector<std::string> sentences;
    if (contains(orEmpty(status.ownLookups), program))
        sentences.push_back(platform::localized("The program's direct connections are blocked."));
    if (contains(orEmpty(status.closedUnseen), program))
        sentences.push_back(platform::localized("«Always Blocked» doesn't apply to the program's connections."));
    sentences.push_back(platform::localized("Turn off its own DNS in the program's settings."));
    // The program is part of the id, so several programs with their own DNS have separate notices.
    auto problem = withNotice({.kind = Kind::ownLookups,
                               .title = localizedFormat("%@ uses its own DNS", facts.programName(program)),
                               .detail = joinSentences(sentences),
                               .program = program,
                               .fault = true},
                              "own-dns-" + program);
    problem.notice->program = program;
    return problem;
}

MenuProblem lookupsPastProblem(const MenuProblems::Facts& facts) {
    const bool blockList = facts.listMode == Policy::ListMode::blocklist;
    return withNotice(
        {.kind = Kind::lookupsPast,
         .title = platform::localized(blockList ? "Addresses on the black list don't open"
                                                : "Addresses outside the white list don't open"),
         .detail = platform::localized("Turn on DNS interception in the program of the secure connection or "
                                       "turn off the filter of DNS queries."),
         .fixes = {{platform::localized("Turn Off DNS Query Filter"), Selector::turnOffLookupFilter}},
         .fault = true},
        "lookups-past");
}

MenuProblem closedSiteProblem(const MenuProblems::ClosedSite& site) {
    // The id holds the host and the rule, for example "site-closed-example.org only:DE,FR". A
    // changed condition therefore makes a new notice, while repeated blocks under the same
    // condition keep the old id.
    auto problem = withNotice({.kind = Kind::closedSite,
                               .title = site.title,
                               .detail = site.detail,
                               .fixes = {{platform::localized("Change Condition…"), Selector::showClosedSite}},
                               .subject = site.host,
                               .fault = true,
                               .expires = site.expires},
                              "site-closed-" + site.host + " " + site.rule);
    problem.notice->once = true;
    return problem;
}

MenuProblem proxyProblem(const MenuProblems::Texts& texts) {
    return withNotice({.kind = Kind::proxy, .title = texts.title, .detail = texts.detail, .fault = true}, "proxy");
}

MenuProblem splitRoutesProblem(const std::string& problem, const MenuProblems::Facts& facts) {
    // Any report other than "noNetwork" is worded as split routing that works partly. The list
    // mode changes the detail only when there is no network.
    const bool noNetwork = problem == "noNetwork";
    std::string detail;
    if (!noNetwork)
        detail = platform::localized("For some addresses the route is set by the program of the secure connection.");
    else if (facts.listMode == Policy::ListMode::allowlist)
        detail = platform::localized("The addresses on the white list are blocked.");
    else
        detail = platform::localized("Routes are set by the program of the secure connection.");
    return withNotice({.kind = Kind::splitRoutes,
                       .title = platform::localized(noNetwork ? "No network for direct connections"
                                                              : "Split routing is working partly"),
                       .detail = std::move(detail)},
                      "split-routes");
}

MenuProblem leftOutProblem(int64_t leftOut) {
    // Shares its kind with `splitRoutesProblem` but has an id of its own, so both can be listed
    // and notified side by side.
    return withNotice(
        {.kind = Kind::splitRoutes,
         .title = platform::localized("Routes aren't set for all addresses"),
         .detail = localizedFormat("%lld addresses on the white list may not open on the first try.", leftOut)},
        "split-routes-left-out");
}

// The programs of `ownLookups`, then those of `closedUnseen` not among them.
std::vector<std::string> ownLookupPrograms(const FilterStatus& status) {
    // `auto` makes a copy here, which matters because `orEmpty` may return its shared static list,
    // and that must stay empty. With a, b in the first list and b, c in the second the result is
    // a, b, c.
    auto programs = orEmpty(status.ownLookups);
    for (const auto& program : orEmpty(status.closedUnseen))
        if (!contains(programs, program)) programs.push_back(program);
    return programs;
}

std::string ruleText(const Site& site) {
    // A site without a rule is written as the any-country rule, so it still gives a stable text
    // for the notice id.
    const auto& rule = site.rule ? *site.rule : CountryRule::anyCountry();
    return std::string(toString(rule.kind)) + ":" + joinedWith(rule.countries, ",");
}

// The country is looked at only for "notMet", where a missing or empty one is reported as unknown.
// With `siteInTurn` the text names a list of countries, otherwise a single one. A state that is
// neither "notMet" nor "unmeasurable" reads as not checked yet.
std::string closedSiteDetail(const FilterEvent& event) {
    const auto& state = event.siteState;
    if (state == "notMet") {
        if (!event.siteCountry || event.siteCountry->empty())
            return platform::localized("The country of the IP address is unknown.");
        if (isTrue(event.siteInTurn))
            return localizedFormat("The site's condition doesn't allow some of the countries it sees (%@).",
                                   countryList(*event.siteCountry));
        return localizedFormat("The site's condition doesn't allow the country of the IP address (%@).",
                               countryName(*event.siteCountry, appLanguage()));
    }
    if (state == "unmeasurable") return platform::localized("The country of the IP address couldn't be checked.");
    return platform::localized("The country of the IP address hasn't been checked yet.");
}

}  // namespace

const MenuProblem* MenuProblem::mostUrgent(const std::vector<MenuProblem>& problems) {
    const MenuProblem* urgent = nullptr;
    // The strict comparison keeps the earlier of two equal kinds: for proxy, signIn, signIn the
    // second element wins. The result points into the given vector, so it is valid only while that
    // vector lives unchanged.
    for (const auto& problem : problems)
        if (!urgent || problem.kind < urgent->kind) urgent = &problem;
    return urgent;
}

MenuProblems::MenuProblems(Arm arm) : arm(std::move(arm)) {}

std::vector<MenuProblem> MenuProblems::problems(const FilterStatus& status, const Facts& facts, bool& settling,
                                                platform::Date now) {
    std::vector<MenuProblem> list;
    std::vector<std::string> lasting;
    // A lambda, so that each early return ends only the checks and the clean-up of `problemSince`
    // below still runs.
    const auto evaluate = [&] {
        if (isFalse(status.filtering) || isTrue(status.yieldedToTamsel)) return;
        // While another account controls the filter, this is the only problem listed.
        if (isTrue(status.elsewhere)) {
            list.push_back(elsewhereProblem(status));
            return;
        }
        // Comes before the test of the mode, so the question is also asked when the filter doesn't
        // enforce.
        if (const auto asking = askingProgram(status, facts)) list.push_back(askingProblem(asking->program, facts));
        if (status.mode != Policy::Mode::enforce) return;
        if (isTrue(status.rulesFailed)) {
            // Noted as present whether or not it has lasted yet. Otherwise the clean-up would drop
            // its start time after each status and the ten seconds would never be reached.
            lasting.push_back("rules-failed");
            if (lasted("rules-failed", now)) list.push_back(rulesFailedProblem());
        }
        // The qualified name picks the free function that builds the problem. The plain name finds
        // the static member, which decides whether there is one. The closed site and the proxy
        // work the same way.
        if (const auto signIn = signInProblem(status, settling)) list.push_back(fenwarden::signInProblem(*signIn));
        // Skipped only when `armed` is known to be false, while the next check needs it to be
        // true.
        if (!isFalse(status.armed))
            for (const auto& program : ownLookupPrograms(status))
                list.push_back(ownLookupsProblem(program, status, facts));
        if (isTrue(status.armed) && status.tunnelUp && isTrue(status.lookupsPast))
            list.push_back(lookupsPastProblem(facts));
        if (const auto site = closedSiteProblem(status, facts.sites, now))
            list.push_back(fenwarden::closedSiteProblem(*site));
        if (const auto proxy = proxyProblem(status, facts)) list.push_back(fenwarden::proxyProblem(*proxy));
        if (!facts.splitRoutes || !status.tunnelUp || !status.splitRoutes) return;
        const auto& report = *status.splitRoutes;
        // Pushed before the left-out addresses, so `mostUrgent` prefers this one of the two, which
        // have the same kind.
        if (report.problem) {
            lasting.push_back("split-routes");
            if (lasted("split-routes", now)) list.push_back(splitRoutesProblem(*report.problem, facts));
        }
        if (facts.listMode == Policy::ListMode::allowlist && report.leftOut.value_or(0) > 0) {
            lasting.push_back("split-routes-left-out");
            if (lasted("split-routes-left-out", now)) list.push_back(leftOutProblem(*report.leftOut));
        }
    };
    evaluate();
    // Forgets problems that this status doesn't show, so one that returns has to last the full
    // time again. When the checks end early, for example because filtering is off, the start times
    // of those not reached go too.
    std::erase_if(problemSince, [&](const auto& entry) { return !contains(lasting, entry.first); });
    return list;
}

bool MenuProblems::lasted(const std::string& id, platform::Date now) {
    // `try_emplace` leaves an existing start time alone, so `since` is the first sighting of the
    // current run. First seen at second 100, a problem has the deadline 110: a call at 103 returns
    // false and asks for a delay of 7.1, and a call at 110 returns true.
    const auto since = problemSince.try_emplace(id, now).first->second;
    const auto deadline = since.adding(lastingSeconds);
    if (deadline <= now) return true;
    // Only the earliest deadline is armed. A later one waits until `recheckDue` has cleared this
    // one and `lasted` runs again for its problem, so both steps are needed when the re-check
    // fires.
    if (!problemCheck || *problemCheck > deadline) {
        problemCheck = deadline;
        arm(deadline, deadline.secondsSince(now) + recheckMargin);
    }
    return false;
}

bool MenuProblems::recheckDue(platform::Date deadline) {
    // A call for a deadline that was replaced or already handled gets false, so the caller can
    // ignore leftover timers.
    if (problemCheck != deadline) return false;
    problemCheck.reset();
    return true;
}

std::optional<MenuProblems::Asking> MenuProblems::askingProgram(const FilterStatus& status, const Facts& facts) {
    // Repeats the tests of `problems`, because this static method can also be called by itself.
    // Until the list of apps is known, nothing is asked, since an allowed program might be in it.
    if (!facts.secureConnectionAppsKnown || isFalse(status.filtering) || isTrue(status.yieldedToTamsel))
        return std::nullopt;
    const auto& connecting = orEmpty(status.connectingApps);
    const auto& proposed = orEmpty(status.proposedApps);
    const bool anyAllowed = std::any_of(facts.secureConnectionApps.begin(), facts.secureConnectionApps.end(),
                                        [](const auto& app) { return app.state == SecureConnectionApp::State::allowed; });
    // With no program allowed yet, the first installed one is asked about, and those that are
    // connecting go before those merely proposed.
    if (!anyAllowed) {
        for (const auto& program : connecting)
            if (facts.isInstalled(program)) return Asking{program, true};
        for (const auto& program : proposed)
            if (facts.isInstalled(program)) return Asking{program, false};
        return std::nullopt;
    }
    // Once a program is allowed, the bar is higher: another one must be in `askingApps` and among
    // the proposed, and be installed. Connecting alone no longer raises the question.
    for (const auto& program : orEmpty(status.askingApps))
        if (contains(proposed, program) && facts.isInstalled(program))
            return Asking{program, contains(connecting, program)};
    return std::nullopt;
}

std::optional<MenuProblems::Texts> MenuProblems::signInProblem(const FilterStatus& status, bool& settling) {
    // Leaves `settling` as it is: only an armed filter that reports no blocked sign-in clears the
    // flag.
    if (!isTrue(status.armed)) return std::nullopt;
    if (!isTrue(status.signInBlocked)) {
        settling = false;
        return std::nullopt;
    }
    // The sign-in is still reported as blocked but the pause is under way, so the problem stays
    // hidden until the flag is cleared.
    if (settling) return std::nullopt;
    return Texts{platform::localized("The network requires signing in"),
                 platform::localized("The filter will pause for the sign-in.")};
}

std::optional<MenuProblems::ClosedSite> MenuProblems::closedSiteProblem(const FilterStatus& status,
                                                                        const std::vector<Site>& sites,
                                                                        platform::Date now) {
    std::optional<platform::Date> start;
    if (status.siteWatch && status.siteWatch->changedAt) start = status.siteWatch->changedAt->adding(siteWatchSettle);
    // Searches from the back and takes the first blocked event with a site state that is young
    // enough. With a change at second 100 an event at 108 is ignored; one at 111 counts until just
    // before 171.
    const auto recent = std::find_if(status.recent.rbegin(), status.recent.rend(), [&](const FilterEvent& event) {
        return event.blocked && event.siteState && (!start || event.time > *start) &&
               now.secondsSince(event.time) < closedSiteWindow;
    });
    // If the event found names no site, the search ends here and earlier events aren't tried.
    if (recent == status.recent.rend() || !recent->site) return std::nullopt;
    const auto site =
        std::find_if(sites.begin(), sites.end(), [&](const Site& site) { return site.host == *recent->site; });
    // The site is no longer in the settings, so there is no condition to change.
    if (site == sites.end()) return std::nullopt;
    // `expires` counts from now, not from the event. An event no later than now has left the
    // window by then, so evaluating again at that time drops the problem unless a newer block has
    // come.
    return ClosedSite{.title = localizedFormat("%@ is blocked", site->title()),
                      .detail = closedSiteDetail(*recent),
                      .host = site->host,
                      .rule = ruleText(*site),
                      .expires = now.adding(closedSiteWindow)};
}

std::optional<MenuProblems::Texts> MenuProblems::proxyProblem(const FilterStatus& status, const Facts& facts) {
    const bool armed = isTrue(status.armed);
    // An unchecked proxy matters only if something depends on seeing the connections: denied apps,
    // traffic statistics, or an armed filter when no proxy client is known.
    if (status.proxyUnchecked && (facts.hasDeniedApps || facts.trafficStatistics || (armed && !status.proxyClient))) {
        const auto title = platform::localized("Connections through a proxy server aren't checked");
        if (!status.proxyClient) return Texts{title, platform::localized("Turn off the proxy server in the network settings.")};
        // An empty client means that there is one but it has no name to show, which differs from
        // no client at all.
        const auto client = status.proxyClient->empty() ? platform::localized("The program of the secure connection")
                                                        : facts.programName(*status.proxyClient);
        const auto format = *status.proxyUnchecked == proxyUncheckedAutoConfig
                                ? "Turn off the automatic proxy setup in %@ or turn on the «TUN» mode in it."
                                : "Turn on the «TUN» mode in %@.";
        return Texts{title, localizedFormat(format, client)};
    }
    // Reached only when the unchecked proxy gave no text, so at most one proxy problem is
    // reported.
    if (armed && isTrue(status.proxyElsewhere))
        return Texts{platform::localized("Proxy server on another device"),
                     platform::localized("The filter checks connections through it as direct ones.")};
    return std::nullopt;
}

}  // namespace fenwarden
