/*
 * Decides when the sites are checked and turns the outcome into problems and notifications. start
 * loads the stored sites and preferences; after that the timer, a changed site list, a new echo
 * service or a network change leads to scheduleCheck, which reaches the pass by way of the main
 * queue. The pass shares the model and watch with this class and calls back for icons and
 * problems. Delayed callbacks hold the checker weakly, so a shared_ptr must own it.
 */
#include "Fenwarden/ExternalIP/ExternalIPChecker.h"

#include <algorithm>
#include <set>
#include <utility>

#include "Fenwarden/ControlClient/FilterController.h"
#include "Fenwarden/Core/ModelAssign.h"
#include "Fenwarden/ExternalIP/ClosedHosts.h"
#include "Fenwarden/ExternalIP/IPCheckPreferences.h"
#include "FilterExtension/Records/SiteProbe/RequestMemory.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace fenwarden {

namespace {

// The timer's leeway, as a share of its interval.
constexpr double leewayShare = 0.1;

bool hasSite(const std::vector<Site>& sites, const platform::UUID& id) {
    return std::any_of(sites.begin(), sites.end(), [&](const Site& site) { return site.id == id; });
}

}  // namespace

// Wraps a callback so that it runs only while the checker still exists. The lock also keeps the
// checker alive until the body returns, which is why bodies take it as a reference.
template <typename Body>
auto ExternalIPChecker::weakly(Body body) {
    return [weak = weak_from_this(), body = std::move(body)](auto&&... arguments) {
        if (auto self = weak.lock()) body(*self, std::forward<decltype(arguments)>(arguments)...);
    };
}

// passCollaborators reads with, so with must be initialised before pass, whatever the order
// written here.
ExternalIPChecker::ExternalIPChecker(Collaborators collaborators)
    : with(std::move(collaborators)), pass(passCollaborators()) {}

std::shared_ptr<ExternalIPChecker> ExternalIPChecker::make(Collaborators collaborators) {
    return std::shared_ptr<ExternalIPChecker>(new ExternalIPChecker(std::move(collaborators)));
}

// Runs inside the constructor, when weak_from_this has no owner to refer to yet, so these
// callbacks capture this directly.
SitePass::Collaborators ExternalIPChecker::passCollaborators() {
    return {
        .model = with.model,
        .watch = watch,
        .probes = with.probes,
        .wayRules =
            [this] {
                // Status and configuration are read when the pass asks, not when the checker is
                // built, so a pass works with the current ones.
                return WayRules::from(with.filter.status.get(),
                                      [this] { return policies.policy(with.configuration()); });
            },
        .exitLookup = with.exitLookup,
        .closedHosts =
            [this](platform::Date since, std::function<void(std::set<std::string>)> done) {
                askClosedHosts(with.filter, with.ownIdentifier, since, std::move(done));
            },
        .loadIcon = [this](const std::string& host) { loadIcon(host); },
        .updateProblems = [this] { updateProblems({}); },
    };
}

// Start and the choices of the checks.

void ExternalIPChecker::start() {
    const auto domain = with.defaults.persisted();
    stored = StoredSites::read(domain);
    // setSites compares with known, so a call with the list just loaded returns at once and does
    // not save it again.
    known = stored.sites();
    assignChanged(with.model.sites, stored.sites());
    const auto preferences = IPCheckPreferences::read(domain);
    assignChanged(with.model.refreshInterval, preferences.refresh);
    assignChanged(with.model.echoService, preferences.echo);
    assignChanged(with.model.showAlerts, preferences.alerts);
    // Until here watchSettings gives nothing, so nobody receives settings made from a model that
    // is not loaded yet.
    isLoaded = true;
    setRules(stored.sites());
    platform::DispatchQueue::main().async(weakly([](ExternalIPChecker& self) {
        if (self.with.pruneIcons) self.with.pruneIcons();
    }));
    startMonitor();
    resetTimer();
    scheduleCheck(0);
}

void ExternalIPChecker::setSites(const std::vector<Site>& sites) {
    if (known == sites) return;
    known = sites;
    stored.save(with.defaults, sites);
    sendWatch(sites, with.model.echoService.get());
    auto addresses = with.model.addresses.get();
    // Forgets the sites that are gone: address, state and rule go together. The loop edits a copy,
    // so the model is assigned once, with the finished result.
    for (auto entry = addresses.begin(); entry != addresses.end();) {
        if (hasSite(sites, entry->first)) {
            ++entry;
            continue;
        }
        watch.states.erase(entry->first);
        watch.rules.erase(entry->first);
        entry = addresses.erase(entry);
    }
    assignChanged(with.model.addresses, std::move(addresses));
    if (!sites.empty()) setRules(sites);
    // The new list is passed along because this method does not put it in the model, and the
    // problems must be worked out from the new one.
    updateProblems({.sites = sites});
    const auto& shown = with.model.addresses.get();
    // A site without an entry among the addresses has no result yet, so only then is a check
    // needed; a removal or a new name alone starts none.
    const bool added =
        std::any_of(sites.begin(), sites.end(), [&](const Site& site) { return !shown.contains(site.id); });
    if (added) scheduleCheck(0);
}

void ExternalIPChecker::setEcho(const std::string& echo) {
    with.defaults.set("echo", echo);
    sendWatch(with.model.sites.get(), echo);
    scheduleCheck(0);
}

// A site without a rule has its old entry erased, or a rule removed by the user would stay in
// force.
void ExternalIPChecker::setRules(const std::vector<Site>& sites) {
    for (const Site& site : sites) {
        if (site.rule)
            watch.rules[site.id] = *site.rule;
        else
            watch.rules.erase(site.id);
    }
}

void ExternalIPChecker::sendWatch(const std::vector<Site>& sites, const std::string& echo) {
    with.filter.sendSiteWatch(siteWatchSettings(sites, echo));
}

std::optional<SiteWatchSettings> ExternalIPChecker::watchSettings() const {
    if (!isLoaded) return std::nullopt;
    return siteWatchSettings(with.model.sites.get(), with.model.echoService.get());
}

// When passes run.

void ExternalIPChecker::resetTimer() {
    // The old timer goes first, so an interval below 1 leaves no timer running.
    timer.reset();
    timerPlan.reset();
    const double interval = double(with.model.refreshInterval.get());
    if (interval < 1) return;
    // An interval of 300 seconds gets a leeway of 30.
    timerPlan = Refresh{interval, interval * leewayShare};
    timer.emplace(platform::DispatchQueue::main(),
                  weakly([](ExternalIPChecker& self) { self.scheduleCheck(0); }));
    timer->schedule(interval, interval, timerPlan->leeway);
}

// The site list is tested when the check is requested. The check itself always comes later on the
// main queue, so callers can finish their own changes first.
void ExternalIPChecker::scheduleCheck(double afterSeconds) {
    if (with.model.sites.get().empty()) return;
    platform::DispatchQueue::main().async(
        weakly([afterSeconds](ExternalIPChecker& self) { self.check(afterSeconds); }));
}

void ExternalIPChecker::check(double afterSeconds) {
    platform::DispatchQueue::main().asyncAfter(afterSeconds,
                                               weakly([](ExternalIPChecker& self) { self.pass.checkAll(); }));
}

void ExternalIPChecker::startMonitor() {
    monitor.emplace(with.paths, std::nullopt, std::vector{platform::NWInterface::InterfaceType::loopback});
    // The monitor reports on its own queue, so this handler touches no member: it holds copies of
    // the weak pointer and of routed, and hands the result to the main queue, where the checker's
    // state is changed.
    monitor->pathUpdateHandler = [weak = weak_from_this(), routed = with.routed](const platform::NWPath& path) {
        // A satisfied path is not enough when routed is given: that must agree too. Without it the
        // path alone decides.
        const bool satisfied = path.status == platform::NWPath::Status::satisfied && (!routed || routed());
        platform::DispatchQueue::main().async([weak, satisfied] {
            if (auto self = weak.lock()) self->pathChanged(satisfied);
        });
    };
    monitor->start(platform::DispatchQueue("ip-check-path"));
}

void ExternalIPChecker::pathChanged(bool nowOnline) {
    const bool wasOnline = std::exchange(isOnline, nowOnline);
    // What was remembered on the previous path may not hold on the new one, so it is dropped
    // before the next check is queued, even when the online state stays the same.
    Requests::shared().withMemory([](RequestMemory& memory) {
        memory.echoes.clear();
        memory.noTrace.clear();
    });
    watch.reset();
    // Going offline still leads to a check; only a change from offline to offline does not.
    if (wasOnline || nowOnline) scheduleCheck(pathCheckDelay);
}

// Results: icons and problems.

void ExternalIPChecker::loadIcon(const std::string& host) {
    if (with.model.siteIcons.get().contains(host) || !with.icon) return;
    with.icon(host, weakly([host](ExternalIPChecker& self, std::optional<platform::Bytes> png) {
                  if (!png || png->empty()) return;
                  // The icons are read again when the answer arrives, not when it was asked for,
                  // so icons that came in meanwhile are kept.
                  auto icons = self.with.model.siteIcons.get();
                  icons[host] = std::move(*png);
                  self.with.model.siteIcons = std::move(icons);
              }));
}

// An override stands in for a model value that the caller knows to be different. Without alerts
// the problem list is emptied and the notifications are withdrawn; with alerts but no
// notifications the list stays and only the notifications go.
void ExternalIPChecker::updateProblems(ProblemOverrides overrides) {
    const std::vector<Site> sites = overrides.sites.value_or(with.model.sites.get());
    const bool alerts = overrides.alerts.value_or(with.model.showAlerts.get());
    const bool notifications = overrides.notifications.value_or(with.model.showNotifications.get());
    if (!alerts) {
        assignChanged(with.model.ipProblems, std::vector<UIModel::IPProblem>{});
        return withdrawNotifications();
    }
    auto problems = ipProblems(sites, watch, isOnline);
    assignChanged(with.model.ipProblems, problems);
    if (!notifications) return withdrawNotifications();
    // notices compares the problems with what it holds and returns only the differences, so this
    // may be called after every result.
    const auto changes = notices.update(problems);
    for (const auto& post : changes.post) with.post({.id = post.identifier, .title = post.title, .body = post.body});
    if (!changes.withdraw.empty()) with.withdraw(changes.withdraw);
}

void ExternalIPChecker::withdrawNotifications() {
    // An empty list means nothing was posted, so repeated calls while notifications are off do not
    // reach the system.
    const auto identifiers = notices.withdrawAll();
    if (!identifiers.empty()) with.withdraw(identifiers);
}

}  // namespace fenwarden
