/*
 * Holds the settings in force, the policies compiled from them and the dated notes the filter
 * makes while it judges flows. Each new set of rules is compiled into an extended and a basic
 * policy, and the add-on's answer picks between them whenever the policy is read. A change of mode
 * or settings is made under `lock`; saving, clearing route marks and telling the neighbours follow
 * after its release, because those steps take locks or run foreign code. Route marks, own probes
 * and clients' own names are guarded by `intoTunnelLock` instead. Notes such as marks and aliases
 * stop counting once their time window has passed, whether or not a sweep has removed them yet.
 */
#include "FenwardenFilter/FilterState/FilterState.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "FenwardenFilter/FilterBase/BlockLog.h"
#include "FenwardenFilter/FilterBase/FilterAddOn.h"
#include "FenwardenFilter/FilterBase/StateFolder.h"
#include "FenwardenFilter/FilterState/AnswerWait.h"
#include "FenwardenFilter/FilterState/ModeInForce.h"
#include "FenwardenFilter/NetworkWatch/Interfaces.h"
#include "FenwardenFilter/NetworkWatch/LookedUpNames.h"
#include "FenwardenFilter/NetworkWatch/NetworkSettings.h"
#include "FenwardenFilter/NetworkWatch/ProxyWatch.h"
#include "FenwardenFilter/NetworkWatch/RouteProbe.h"
#include "FenwardenFilter/ProgramIdentity/AppIdentity.h"
#include "FenwardenFilter/ProgramIdentity/ClientScan.h"
#include "FenwardenFilter/ProgramIdentity/ProcessTable.h"
#include "FenwardenFilter/ProgramIdentity/TunnelOwners.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {

// The add-on is stored as a function and asked at each use, so its answer can change while the
// filter runs. The lambdas likewise reach their services only when called, not while this table is
// filled.
FilterState::Neighbours FilterState::Neighbours::standard() {
    Neighbours neighbours;
    neighbours.addOn = FilterEnvironment::addOn;
    neighbours.answerWait = &AnswerWait::shared();
    neighbours.tunnelGuard = &TunnelGuard::shared();
    neighbours.tunnelOwners = &TunnelOwners::shared();
    neighbours.clientScan = &ClientScan::shared();
    neighbours.lookedUpNames = &LookedUpNames::shared();
    neighbours.proxyWatch = &ProxyWatch::shared();
    neighbours.blockLog = &BlockLog::shared();
    neighbours.primaryNativeVPN = [] { return NetworkSettings::primaryNativeVPN(); };
    neighbours.defaultRoute = [](bool fresh) { return RouteProbe::shared().defaultRoute(fresh); };
    neighbours.isRealNetwork = [](const std::string& name) { return Interfaces::shared().isRealNetwork(name); };
    neighbours.ownTeam = [] { return AppIdentity::ownTeam(); };
    neighbours.ownerRuns = [](const TunnelGuard::Owner& owner) { return SystemProcesses().isRunning(owner.pid, owner.started); };
    return neighbours;
}

// The state folder already has an owner, so the pointer made here carries a deleter that does
// nothing; an ordinary one would free the shared folder a second time.
FilterState& FilterState::shared() {
    // Never freed: every part of the filter reaches it until the process ends.
    // The static holds the owner itself, so a leak check sees it reachable.
    static const auto* const owner = new std::shared_ptr<FilterState>(std::make_shared<FilterState>(
        FilterEnvironment::current(), platform::Clock::current(),
        std::shared_ptr<StateFolder>(&StateFolder::shared(), [](StateFolder*) {}), Neighbours::standard()));
    return **owner;
}

// `folder` is copied rather than moved into the first argument: the order in which arguments are
// evaluated is unspecified, and `readStartingPoint` must still find it filled.
FilterState::FilterState(FilterEnvironment environment, platform::Clock& clock, std::shared_ptr<StateFolder> folder,
                         Neighbours neighbours)
    : FilterState(std::move(environment), clock, folder, std::move(neighbours), readStartingPoint(folder)) {}

// The parameters are moved from in the initializer list, so whatever needs them later must read
// the member, as `log` does with `this->environment`. The flags of `start` stay readable after its
// `config` and `memory` have been moved out.
FilterState::FilterState(FilterEnvironment environment, platform::Clock& clock, std::shared_ptr<StateFolder> folder,
                         Neighbours neighbours, StartingPoint start)
    : environment(std::move(environment)),
      clock(clock),
      files(std::move(folder)),
      neighbours(std::move(neighbours)),
      log(this->environment.logSubsystem, "filter"),
      config(std::move(start.config)),
      memory(std::move(start.memory)),
      startedAt(clock.now()),
      keepsStoredConfig(start.readInPart),
      configOnFile(start.decoded && !start.readInPart),
      startedUptime(clock.uptime()),
      saving("filter-memory") {
    const auto latest = this->neighbours.blockLog->latest(eventsAtStart);
    events.assign(latest.begin(), latest.end());
    // Digests and policies are both worked out from the list texts, so these steps must come
    // before the texts are taken out of `config` below.
    listDigests = FilterConfigTexts::digests(config);
    Compiled compiled = compile(config);
    policy = std::move(compiled.policy);
    basicPolicy = std::move(compiled.basic);
    leadingNames = std::move(compiled.resolverNames);
    // The file holds the texts; saves read them back from it.
    FilterConfigTexts::take(config);
    if (keepsStoredConfig) {
        log.error("config: %{public}s; the file kept as it is until the app sends settings",
                  start.decoded ? "of another version, read in part" : "unreadable, nothing filtered");
    }
}

FilterState::~FilterState() = default;

// Mode and policy --------------------------------------------------------------

bool FilterState::awaitsClientLocked() const {
    // Outside blocklist mode the filter waits until at least one program of the secure connection
    // is allowed. No decisions at all, and decisions that are all something other than allowed,
    // both count as waiting.
    if (config.listMode == Policy::ListMode::blocklist) return false;
    if (!memory.clientDecisions) return true;
    return std::none_of(memory.clientDecisions->begin(), memory.clientDecisions->end(),
                        [](const auto& decision) { return decision.second == SecureConnectionApp::State::allowed; });
}

bool FilterState::yields() const {
    const auto addOn = neighbours.addOn();
    return addOn && addOn->yields();
}

// Answers a copy, so the caller can judge a flow without holding the lock. The add-on is asked
// before the lock is taken and again after it is released, never under it.
Policy FilterState::currentPolicy() const {
    const auto addOn = neighbours.addOn();
    const bool extended = addOn && addOn->extendedRules();
    Policy current;
    {
        std::lock_guard guard(lock);
        current = extended ? policy : basicPolicy;
        // Set on the copy only: whether a client is awaited depends on the decisions in `memory`,
        // which can change without the policy being compiled again.
        current.listWaits = current.listMode == Policy::ListMode::allowlist && awaitsClientLocked();
    }
    // Stepping aside shows only in the answer; the stored mode stays as the user set it and counts
    // again as soon as the add-on stops yielding.
    if (yields()) current.mode = Policy::Mode::off;
    return current;
}

// Only the extended policy is asked, so without an add-on that applies the extended rules the
// answer is false whatever the settings say.
bool FilterState::inherits() const {
    const auto addOn = neighbours.addOn();
    if (!addOn || !addOn->extendedRules() || addOn->yields()) return false;
    std::lock_guard guard(lock);
    return policy.inherits();
}

bool FilterState::blocks() const {
    if (yields()) return false;
    std::lock_guard guard(lock);
    return config.mode == Policy::Mode::enforce;
}

// Stricter than `blocks()`: in enforce mode with an allowlist and no allowed client, `blocks()`
// answers true and this answers false.
bool FilterState::listsClose() const {
    if (yields()) return false;
    std::lock_guard guard(lock);
    return config.mode == Policy::Mode::enforce && !awaitsClientLocked();
}

// Off without a planned return is not a pause: `revertAt` is set only by a timed switch to off.
bool FilterState::pausedForAWhile() const {
    if (yields()) return false;
    std::lock_guard guard(lock);
    return config.mode == Policy::Mode::off && revertAt.has_value();
}

// Zero means no timed return, and NaN, infinite and negative lengths all become zero. Finite
// lengths above `longestPause` are cut to it.
double FilterState::clampedPause(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) return 0;
    return std::min(seconds, longestPause);
}

// The clamped length is used for both steps, so the log names the pause that was really armed and
// not the one asked for.
void FilterState::setMode(Policy::Mode mode, double revertAfter) {
    const double pause = clampedPause(revertAfter);
    {
        std::lock_guard guard(lock);
        switchModeLocked(mode, pause);
    }
    afterModeChange(mode, pause);
}

// The old revert is cancelled before anything else, so a pause started earlier cannot end a newer
// mode. The mode is written to the settings and to both policies, since `currentPolicy()` may hand
// out either one.
void FilterState::switchModeLocked(Policy::Mode mode, double pause) {
    cancelRevertLocked();
    config.mode = policy.mode = basicPolicy.mode = mode;
    if (mode == Policy::Mode::off && pause > 0) armRevertLocked(pause);
}

// Must be called with `lock` released: it takes that lock again for the mode line, and the recheck
// runs waiting tests that take it too.
void FilterState::afterModeChange(Policy::Mode mode, double pause) {
    saveConfig();
    clearRouteMarks();
    // The cast drops the fraction, so a pause of 90.7 is logged as 90 s.
    const std::string interval = pause > 0 ? " for " + std::to_string(int64_t(pause)) + " s" : "";
    log.log("mode %{public}s%{public}s", toString(mode), interval);
    std::string modeLine;
    {
        std::lock_guard guard(lock);
        modeLine = modeInForce(config.mode, config.listMode, revertAt.has_value(), awaitsClientLocked());
    }
    log.log("%{public}s", modeLine);
    if (neighbours.tunnelGuard->holdsEntries()) notifyRulesChange();
    neighbours.answerWait->recheck();
    tellAddOn();
}

void FilterState::cancelRevertLocked() {
    if (revertWork) revertWork->cancel();
    revertWork.reset();
    revertAt.reset();
    revertBack.reset();
}

// The dispatch layer measures delays on uptime, which stops while the machine
// sleeps; a pause ends by the wall clock, so the revert looks at it at least
// once a minute and fires once the pause's end has passed.
namespace {
constexpr double revertLookInterval = 60;
// Wall dates are far from zero, so sums of seconds carry rounding of a few
// hundred nanoseconds; an end that close counts as reached.
constexpr double revertRounding = 0.001;
}  // namespace

// A pause of 150 s on a machine that stays awake is looked at after 60 s, after 120 s and at its
// end: the first delay is min(150, 60), then min(90, 60), then min(30, 60).
void FilterState::armRevertLocked(double seconds) {
    // The number tells this pause from later ones, so a look that was already running when the
    // pause was replaced can recognise that it is stale.
    const uint64_t pause = ++pauseCount;
    revertAt = clock.now().adding(seconds);
    revertBack = Policy::Mode::enforce;
    // The work holds the state weakly, so a queued look does not keep it alive.
    revertWork.emplace([weak = weak_from_this(), pause, log = log] {
        if (auto self = weak.lock()) {
            self->revertWhenDue(pause);
        } else {
            log.log("%{public}s", "pause over: blocking again");
        }
    });
    platform::DispatchQueue::global().asyncAfter(std::min(seconds, revertLookInterval), *revertWork);
}

void FilterState::revertWhenDue(uint64_t pause) {
    {
        std::lock_guard guard(lock);
        // A later mode change cancelled this pause after its look had started.
        if (pause != pauseCount || !revertAt || !revertWork) return;
        // Measured anew from the wall clock at each look, so time spent asleep counts towards the
        // pause.
        const double remaining = revertAt->secondsSince(clock.now());
        if (remaining > revertRounding) {
            // The same work item is queued again, so cancelling `revertWork` also reaches the
            // later looks.
            platform::DispatchQueue::global().asyncAfter(std::min(remaining, revertLookInterval), *revertWork);
            return;
        }
        // Decided and switched in one step: a mode change that arrives now
        // waits and comes after the revert, never before it.
        switchModeLocked(Policy::Mode::enforce, 0);
    }
    afterModeChange(Policy::Mode::enforce, 0);
    log.log("%{public}s", "pause over: blocking again");
}

// Works in three steps: copy the present rules under the lock, compile without it, then swap the
// results in under it. Flows can thus go on reading the old policy while a large list is being
// built.
void FilterState::apply(FilterConfig newConfig) {
    // Taken while `newConfig` still has its texts; they are removed from it further down, before
    // it is stored.
    const FilterConfigTexts::Digests digests = FilterConfigTexts::digests(newConfig);
    FilterConfig current;
    FilterConfigTexts::Digests currentDigests;
    Compiled compiled;
    bool awaitedBefore = false;
    {
        std::lock_guard guard(lock);
        current = config;
        currentDigests = listDigests;
        compiled = {policy, basicPolicy, leadingNames};
        awaitedBefore = awaitsClientLocked();
    }
    // The stored settings hold no list texts, so the new ones are compared without theirs and the
    // digests stand in for the texts. The mode is levelled because this call never changes it, and
    // the two statistics switches because a change in them alone needs no new policy.
    FilterConfig comparable = FilterConfigTexts::withoutTexts(newConfig);
    comparable.mode = current.mode;
    comparable.trafficStatistics = current.trafficStatistics;
    comparable.addressStatistics = current.addressStatistics;
    const bool sameRules = comparable == current && digests == currentDigests;
    if (!sameRules) {
        // A list whose texts did not change is taken as it is: a switch
        // turned beside a subscription of a million names costs no rebuild.
        const auto kept = FilterConfigTexts::unchangedLists(
            {compiled.policy.list, compiled.policy.blockList, compiled.policy.closed}, currentDigests, digests);
        compiled = compile(newConfig, kept, compiled.resolverNames);
    }
    const bool lookupsSwitched = newConfig.checkLookups != current.checkLookups;
    // Moved on to the save; what the lock let go of is freed after it. A
    // state without a file lets them go here: queued, they would outlive the
    // call for nothing and meet the next change's texts on the heap.
    std::optional<FilterConfigTexts::Texts> texts = FilterConfigTexts::take(newConfig);
    const bool savesTexts = configURL().has_value();

    bool awaitedAfter = false;
    std::string line;
    std::string modeLine;
    {
        std::lock_guard guard(lock);
        if (newConfig.checkLookups != config.checkLookups) lookupsPastAt.clear();
        // Read again here rather than from the earlier copy: the mode may have changed while the
        // lists were compiled, and a pause begun meanwhile must survive.
        const Policy::Mode mode = config.mode;
        config = std::move(newConfig);
        config.mode = mode;
        listDigests = digests;
        // After the swap `texts` holds what an earlier call left unsaved, if anything; the newer
        // texts replace it and the old ones are freed after the lock.
        if (savesTexts) std::swap(unsavedTexts, texts);
        // Swapped rather than assigned, so the old lists end up in `compiled` and their possibly
        // long destruction happens outside the lock.
        std::swap(policy, compiled.policy);
        std::swap(basicPolicy, compiled.basic);
        std::swap(leadingNames, compiled.resolverNames);
        policy.mode = basicPolicy.mode = mode;
        keepsStoredConfig = false;
        awaitedAfter = awaitsClientLocked();
        line = configLineLocked();
        modeLine = modeInForce(config.mode, config.listMode, revertAt.has_value(), awaitedAfter);
    }
    texts.reset();
    compiled = {};
    saveConfig();
    if (!sameRules) clearRouteMarks();
    log.log("config: %{public}s", line);
    log.log("%{public}s", modeLine);

    // Whether a client is awaited decides if the lists apply at all, so a change there takes the
    // full round of notices, including the recheck of waiting flows. `rulesDidChange()` tells the
    // add-on itself, hence the return.
    if (awaitedBefore != awaitedAfter) {
        rulesDidChange();
        return;
    }
    if (lookupsSwitched || neighbours.tunnelGuard->holdsEntries()) notifyRulesChange();
    tellAddOn();
}

// Reads the counts from the compiled policy, so `apply` calls it only after swapping the new one
// in.
std::string FilterState::configLineLocked() const {
    const std::string listMode = policy.listMode ? std::string(toString(*policy.listMode)) : "no mode";
    return listMode + ", " + std::to_string(policy.list->count()) + " allowed sites, " +
           std::to_string(policy.blockList->count()) + " blocked sites, " + std::to_string(policy.closed->count()) +
           " closed, " + std::to_string(policy.deniedApps.size()) + " denied apps, routes " +
           (policy.checksRoutes ? "checked" : "trusted") + ", lookups " + (policy.checkLookups ? "checked" : "free");
}

// The copy carries no list texts, because they are taken out before settings are stored here.
FilterConfig FilterState::settings() const {
    std::lock_guard guard(lock);
    return config;
}

// The caller shares ownership, so the names it got stay valid after `apply` puts others in their
// place.
std::shared_ptr<const FilterConfig::LeadingNames> FilterState::resolverNames() const {
    std::lock_guard guard(lock);
    return leadingNames;
}

bool FilterState::checksLookups() const {
    std::lock_guard guard(lock);
    return config.checkLookups;
}

// The marks go first, so flows judged again because of the notices do not meet routes noted under
// the old rules.
void FilterState::rulesDidChange() {
    clearRouteMarks();
    notifyRulesChange();
    neighbours.answerWait->recheck();
    tellAddOn();
}

void FilterState::notifyRulesChange() {
    // The callback is copied under the lock and called without it, so it may call back into this
    // state.
    if (auto change = rulesChangeCopy()) change();
}

void FilterState::tellAddOn() {
    if (auto addOn = neighbours.addOn()) addOn->rulesChanged();
}

// Flags set by the flow filter -------------------------------------------------

void FilterState::setRulesChange(std::function<void()> change) {
    std::lock_guard guard(lock);
    rulesChange = std::move(change);
    endpointsAtStart.reset();
}

void FilterState::setFiltering(bool running) {
    std::lock_guard guard(lock);
    filtering = running;
}

void FilterState::setRulesFailed(bool failed) {
    std::lock_guard guard(lock);
    rulesFailed = failed;
}

std::function<void()> FilterState::rulesChangeCopy() {
    std::lock_guard guard(lock);
    return rulesChange;
}

// Captive-network sign-in --------------------------------------------------------

void FilterState::noteSignInBlocked(std::optional<TunnelGuard::Owner> window) {
    std::lock_guard guard(lock);
    signInBlockedAt = clock.now();
    // A note without a window leaves the one known from an earlier note in place.
    if (window) signInBlockedWindow = window;
}

// With a known window, and outside a sandbox, the block lasts as long as that process runs;
// otherwise it lasts `signInBlockWindow` seconds from the last note. An answer of false also
// clears the note, so later calls return early.
bool FilterState::isSignInBlocked() {
    std::optional<platform::Date> blockedAt;
    std::optional<TunnelGuard::Owner> window;
    {
        std::lock_guard guard(lock);
        blockedAt = signInBlockedAt;
        window = signInBlockedWindow;
    }
    if (!blockedAt) return false;
    // Asked with the lock released, working on the copies made above.
    const bool blocked = window && !environment.sandboxed
                             ? neighbours.ownerRuns(*window)
                             : clock.now().secondsSince(*blockedAt) <= signInBlockWindow;
    if (blocked) return true;
    std::lock_guard guard(lock);
    // A block noted while the answer was worked out is newer than the answer.
    if (signInBlockedAt == blockedAt) {
        signInBlockedAt.reset();
        signInBlockedWindow.reset();
    }
    return false;
}

// Own probes -----------------------------------------------------------------------

void FilterState::noteOwnProbeFlow(const platform::UUID& flow, platform::Date at) {
    std::lock_guard guard(intoTunnelLock);
    // Old entries are swept only once the table has outgrown its bound, which keeps the usual call
    // to a single insertion.
    if (ownProbeFlows.size() > ownProbesBound) {
        std::erase_if(ownProbeFlows, [at](const auto& entry) { return at.secondsSince(entry.second) >= ownProbeAge; });
    }
    ownProbeFlows[flow] = at;
}

// Finding and erasing are one step under the lock, so of two callers asking for the same flow only
// one gets its start time.
std::optional<platform::Date> FilterState::takeOwnProbeFlow(const platform::UUID& flow) {
    std::lock_guard guard(intoTunnelLock);
    const auto found = ownProbeFlows.find(flow);
    if (found == ownProbeFlows.end()) return std::nullopt;
    const platform::Date started = found->second;
    ownProbeFlows.erase(found);
    return started;
}

void FilterState::removeOwnProbeFlow(const platform::UUID& flow) {
    std::lock_guard guard(intoTunnelLock);
    ownProbeFlows.erase(flow);
}

void FilterState::noteOwnProbeCarried(platform::Date at) {
    std::lock_guard guard(intoTunnelLock);
    ownProbeCarriedAt = at;
}

bool FilterState::ownProbeCarried(platform::Date since) {
    std::lock_guard guard(intoTunnelLock);
    // A probe carried exactly at `since` counts.
    return ownProbeCarriedAt && *ownProbeCarriedAt >= since;
}

// Route marks ------------------------------------------------------------------------

void FilterState::markDirect(const std::vector<std::string>& names) {
    mark(names, &FilterState::directAt, &FilterState::viaServerAt);
}

void FilterState::markViaServer(const std::vector<std::string>& names) {
    mark(names, &FilterState::viaServerAt, &FilterState::directAt);
}

bool FilterState::isMarkedDirect(const std::vector<std::string>& names) {
    return isMarked(names, &FilterState::directAt);
}

bool FilterState::isMarkedViaServer(const std::vector<std::string>& names) {
    return isMarked(names, &FilterState::viaServerAt);
}

// Each name is written to one table and erased from the other under one lock, so it is never
// marked direct and via the server at once; the latest mark wins.
void FilterState::mark(const std::vector<std::string>& names, RouteMarks FilterState::*table,
                       RouteMarks FilterState::*other) {
    // Asked before the lock: neither service may be asked under it.
    const platform::Date now = clock.now();
    // A mark remembers the default route and the tunnel guard's epoch it was made under, and
    // `isMarked` compares both.
    const RouteMark fresh{now, neighbours.defaultRoute(false), neighbours.tunnelGuard->currentEpoch()};
    std::lock_guard guard(intoTunnelLock);
    for (const auto& name : names) {
        (this->*table)[name] = fresh;
        (this->*other).erase(name);
    }
    sweepRouteMarksLocked(now);
}

void FilterState::sweepRouteMarksLocked(platform::Date now) {
    // Sweeps at most once per window however often marks are made. The limit below matches the one
    // in `isMarked`, so a sweep removes only marks that no longer count.
    if (now.secondsSince(routesSwept) <= routeMarkWindow) return;
    routesSwept = now;
    for (RouteMarks* marks : {&viaServerAt, &directAt}) {
        std::erase_if(*marks, [now](const auto& entry) { return now.secondsSince(entry.second.at) >= routeMarkWindow; });
    }
}

// One valid mark among the names is enough. A mark made under another route or epoch is passed
// over even when it is recent, since it describes a path that may no longer be in use.
bool FilterState::isMarked(const std::vector<std::string>& names, RouteMarks FilterState::*table) {
    const auto route = neighbours.defaultRoute(false);
    const uint64_t epoch = neighbours.tunnelGuard->currentEpoch();
    std::lock_guard guard(intoTunnelLock);
    const platform::Date now = clock.now();
    for (const auto& name : names) {
        const auto found = (this->*table).find(name);
        if (found == (this->*table).end()) continue;
        const RouteMark& mark = found->second;
        if (now.secondsSince(mark.at) < routeMarkWindow && mark.route == route && mark.epoch == epoch) return true;
    }
    return false;
}

void FilterState::clearRouteMarks() {
    std::lock_guard guard(intoTunnelLock);
    viaServerAt.clear();
    directAt.clear();
}

// The system's own VPN ------------------------------------------------------------------

void FilterState::checkNativeVPN() {
    if (!environment.sandboxed) neighbours.tunnelOwners->refreshUnlessScanning(std::nullopt, 300);
    const auto route = neighbours.defaultRoute(false);
    {
        std::lock_guard guard(lock);
        const platform::Date now = clock.now();
        // A changed default route is looked at immediately; only an unchanged one waits out the
        // interval. The look is recorded before the system is asked, so callers arriving meanwhile
        // return here instead of asking too.
        if (nativeLook && nativeLook->route == route && now.secondsSince(nativeLook->at) < nativeLookInterval) return;
        nativeLook = NativeLook{route, now};
    }
    const auto native = neighbours.primaryNativeVPN();
    if (!native) return;
    const auto& [key, name] = *native;
    bool changed = false;
    bool awaitedBefore = false;
    bool awaitedAfter = false;
    {
        std::lock_guard guard(lock);
        awaitedBefore = awaitsClientLocked();
        if (!memory.nativeNames) memory.nativeNames.emplace();
        const auto known = memory.nativeNames->find(key);
        // A service that was renamed under the same key also counts as a change and is saved.
        if (known == memory.nativeNames->end() || known->second != name) {
            (*memory.nativeNames)[key] = name;
            changed = true;
        }
        if (!memory.clientDecisions) memory.clientDecisions.emplace();
        // A service the user ignored stays ignored.
        if (memory.clientDecisions->emplace(key, SecureConnectionApp::State::allowed).second) changed = true;
        // Compared with the value from before the insertion: the first allowed client ends the
        // wait, and the notice below is given both answers.
        awaitedAfter = awaitsClientLocked();
    }
    if (!changed) return;
    saveMemory();
    log.log("the system's own VPN %{public}s is a secure connection", name);
    notifyDecisionChange(awaitedBefore, awaitedAfter, false, false);
}

// Notes for the report and the lookup watch ------------------------------------------

void FilterState::noteClosedUnseen(const std::optional<std::string>& name) { noteName(name, unseenByClosedAt); }

void FilterState::noteHiddenBlocked(const std::optional<std::string>& name) { noteName(name, hiddenBlockedAt); }

void FilterState::noteName(const std::optional<std::string>& name, std::map<std::string, platform::Date>& notes) {
    // Flows without a name leave no note. Each new note also drops the expired ones, so the map
    // holds only names seen within the window.
    if (!name) return;
    const platform::Date now = clock.now();
    std::lock_guard guard(lock);
    notes[*name] = now;
    std::erase_if(notes, [now](const auto& note) { return now.secondsSince(note.second) > reportNoteWindow; });
}

void FilterState::noteLookupPastLocked() {
    const platform::Date now = clock.now();
    lookupsPastAt.push_back(now);
    std::erase_if(lookupsPastAt, [now](platform::Date at) { return now.secondsSince(at) > lookupPastWindow; });
    // Entries are appended in order of arrival, so cutting from the front drops the oldest and
    // leaves the last `lookupsPastKept`.
    if (lookupsPastAt.size() > lookupsPastKept) {
        lookupsPastAt.erase(lookupsPastAt.begin(), lookupsPastAt.end() - lookupsPastKept);
    }
}

// The caller must hold `lock`. Expired aliases are dropped only when the table is over its bound;
// if that is not enough, it is cut to the newest half.
void FilterState::noteAliasesLocked(const std::vector<std::string>& names) {
    const platform::Date now = clock.now();
    for (const auto& name : names) aliases[name] = now;
    if (aliases.size() <= aliasesBound) return;
    std::erase_if(aliases, [now](const auto& alias) { return now.secondsSince(alias.second) >= aliasWindow; });
    if (aliases.size() <= aliasesBound) return;
    std::vector<std::pair<platform::Date, std::string>> newestFirst;
    for (const auto& [name, at] : aliases) newestFirst.emplace_back(at, name);
    // Pairs compare by date first, so the descending order puts the newest aliases in front and
    // the resize drops the oldest.
    std::sort(newestFirst.begin(), newestFirst.end(), std::greater<>());
    // Cutting to half rather than to the bound leaves room for many more names before the next
    // sort. With a bound of 1000, the 500 newest would stay.
    newestFirst.resize(aliasesBound / 2);
    aliases.clear();
    for (auto& [at, name] : newestFirst) aliases.emplace(std::move(name), at);
}

bool FilterState::isRecentAlias(const std::string& name) {
    const platform::Date now = clock.now();
    std::lock_guard guard(lock);
    const auto found = aliases.find(name);
    // The strict comparison is the counterpart of the sweep above: an alias exactly `aliasWindow`
    // old no longer counts and may be removed.
    return found != aliases.end() && now.secondsSince(found->second) < aliasWindow;
}

void FilterState::noteClientOwnName(const std::string& address, const std::string& port, const std::string& name,
                                    platform::Date date) {
    std::lock_guard guard(intoTunnelLock);
    if (clientOwnNamed.size() > clientOwnNamesBound) {
        std::erase_if(clientOwnNamed,
                      [date](const auto& noted) { return date.secondsSince(noted.second) >= clientOwnNameWindow; });
        // If the table is still over its bound after the expired names went, it is emptied, so it
        // cannot grow further; names forgotten this way count again once noted anew.
        if (clientOwnNamed.size() > clientOwnNamesBound) clientOwnNamed.clear();
    }
    clientOwnNamed[address + " " + port + " " + name] = date;
}

bool FilterState::isClientOwnName(const std::string& address, const std::string& port, const std::string& name,
                                  platform::Date date) {
    std::lock_guard guard(intoTunnelLock);
    // The key must be joined exactly as in `noteClientOwnName`, with the same order and blanks, or
    // noted names would not be found.
    const auto found = clientOwnNamed.find(address + " " + port + " " + name);
    return found != clientOwnNamed.end() && date.secondsSince(found->second) < clientOwnNameWindow;
}

// Transport keys ---------------------------------------------------------------------

std::optional<std::tuple<std::string, std::string, std::string>> FilterState::splitTransportKey(
    const std::string& key) {
    // The key is split at every blank and read from its end, because the program part may itself
    // contain blanks while the last two parts may not. "My App a b" gives the pieces "My", "App",
    // "a" and "b", and the answer ("My App", "a", "b").
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t blank = key.find(' '); blank != std::string::npos; blank = key.find(' ', start)) {
        pieces.push_back(key.substr(start, blank - start));
        start = blank + 1;
    }
    pieces.push_back(key.substr(start));
    // Fewer than three pieces cannot fill the three parts, so "a b" gives none.
    if (pieces.size() < 3) return std::nullopt;
    std::string program = pieces[0];
    // Puts the program's blanks back, stopping before the last two pieces; with exactly three
    // pieces the loop does not run.
    for (size_t index = 1; index + 2 < pieces.size(); ++index) program += " " + pieces[index];
    return std::make_tuple(std::move(program), pieces[pieces.size() - 2], pieces.back());
}

}  // namespace fenwarden
