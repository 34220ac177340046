#include "FenwardenFilter/FilterState/FilterState.h"

#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "FenwardenFilter/FilterState/FilterLog.h"
#include "FenwardenFilter/FilterState/StateFolder.h"
#include "FenwardenFilter/FlowFilter/AnswerWait.h"
#include "FenwardenFilter/FlowFilter/FilterAddOn.h"
#include "FenwardenFilter/NetworkWatch/Interfaces.h"
#include "FenwardenFilter/NetworkWatch/LookedUpNames.h"
#include "FenwardenFilter/NetworkWatch/ProxyWatch.h"
#include "FenwardenFilter/NetworkWatch/RouteProbe.h"
#include "FenwardenFilter/ProgramIdentity/AppIdentity.h"
#include "FenwardenFilter/ProgramIdentity/ClientScan.h"
#include "FenwardenFilter/ProgramIdentity/TunnelOwners.h"
#include "Platform/Clock.h"
#include "Platform/Files.h"

namespace fenwarden {
namespace fs = std::filesystem;

namespace {

constexpr platform::Date distantPast{-63113904000.0};  // year 1, as far back as any date goes

std::optional<fs::path> inFolder(const std::optional<fs::path>& folder, std::string_view name) {
    if (!folder) return std::nullopt;
    return *folder / name;
}

}  // namespace

FilterState::Neighbours FilterState::Neighbours::standard() {
    Neighbours neighbours;
    neighbours.addOn = FilterEnvironment::addOn;
    neighbours.answerWait = &AnswerWait::shared();
    neighbours.tunnelGuard = &TunnelGuard::shared();
    neighbours.tunnelOwners = &TunnelOwners::shared();
    neighbours.clientScan = &ClientScan::shared();
    neighbours.lookedUpNames = &LookedUpNames::shared();
    neighbours.proxyWatch = &ProxyWatch::shared();
    neighbours.defaultRoute = RouteProbe::defaultRoute;
    neighbours.isRealNetwork = Interfaces::isRealNetwork;
    neighbours.ownTeam = [] { return AppIdentity::ownTeam(); };
    neighbours.ownerRuns = [](const TunnelGuard::Owner& owner) { return owner.stillRuns(); };
    return neighbours;
}

FilterState& FilterState::shared() {
    static FilterState* const state = [] {
        auto environment = FilterEnvironment::current();
        // Never freed: every part of the filter reaches it until the process ends.
        auto* owner = new std::shared_ptr<FilterState>(std::make_shared<FilterState>(
            environment, platform::Clock::current(),
            std::shared_ptr<StateFolder>(&StateFolder::shared(), [](StateFolder*) {}), Neighbours::standard()));
        return owner->get();
    }();
    return *state;
}

FilterState::FilterState(FilterEnvironment environment, platform::Clock& clock, std::shared_ptr<StateFolder> folder,
                         Neighbours neighbours)
    : environment(std::move(environment)),
      clock(clock),
      files(std::move(folder)),
      neighbours(std::move(neighbours)),
      startedAt(clock.now()),
      startedUptime(clock.uptime()),
      saving("filter-memory") {}

FilterState::~FilterState() = default;

// Files ----------------------------------------------------------------------

const std::optional<fs::path>& FilterState::folderURL() { return StateFolder::shared().folderURL(); }

void FilterState::writeFile(platform::ByteSpan bytes, const fs::path& url) { StateFolder::shared().writeFile(bytes, url); }

void FilterState::makeFolder(const fs::path& url) { StateFolder::makeFolder(url); }

std::optional<std::string> FilterState::relativePath(const fs::path& url) {
    return StateFolder::shared().relativePath(url);
}

void FilterState::holdFiles(const std::set<std::string>& keeping) { files->holdFiles(keeping); }

void FilterState::returnFiles() { files->returnFiles(); }

std::optional<fs::path> FilterState::runningURL() const { return inFolder(files->folderURL(), "running"); }

void FilterState::clearRunning() {
    const auto url = runningURL();
    if (!url) return;
    const auto bytes = platform::readFile(*url);
    if (!bytes) return;
    // Another process's marker, or one this process did not write, stays.
    if (platform::asText(*bytes) != std::to_string(getpid())) return;
    platform::removeFile(*url);
}

// Flags set by the flow filter -------------------------------------------------

void FilterState::setRulesChange(std::function<void()> change) {
    std::lock_guard guard(lock);
    rulesChange = std::move(change);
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
    if (window) signInBlockedWindow = window;
}

bool FilterState::isSignInBlocked() {
    std::optional<platform::Date> blockedAt;
    std::optional<TunnelGuard::Owner> window;
    {
        std::lock_guard guard(lock);
        blockedAt = signInBlockedAt;
        window = signInBlockedWindow;
    }
    if (!blockedAt) return false;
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
    ownProbeFlows[flow] = at;
}

void FilterState::noteOwnProbeCarried(platform::Date at) {
    std::lock_guard guard(intoTunnelLock);
    ownProbeCarriedAt = at;
}

bool FilterState::ownProbeCarried(platform::Date since) {
    std::lock_guard guard(intoTunnelLock);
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

void FilterState::mark(const std::vector<std::string>& names, RouteMarks FilterState::*table,
                       RouteMarks FilterState::*other) {
    // Asked before the lock: neither service may be asked under it.
    const platform::Date now = clock.now();
    const RouteMark fresh{now, neighbours.defaultRoute(false), neighbours.tunnelGuard->currentEpoch()};
    std::lock_guard guard(intoTunnelLock);
    for (const auto& name : names) {
        (this->*table)[name] = fresh;
        (this->*other).erase(name);
    }
    sweepRouteMarksLocked(now);
}

void FilterState::sweepRouteMarksLocked(platform::Date now) {
    if (now.secondsSince(routesSwept) <= routeMarkWindow) return;
    routesSwept = now;
    for (RouteMarks* marks : {&viaServerAt, &directAt}) {
        std::erase_if(*marks, [now](const auto& entry) { return now.secondsSince(entry.second.at) >= routeMarkWindow; });
    }
}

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

// Notes for the report and the lookup watch ------------------------------------------

void FilterState::noteClosedUnseen(const std::optional<std::string>& name) { noteName(name, unseenByClosedAt); }

void FilterState::noteHiddenBlocked(const std::optional<std::string>& name) { noteName(name, hiddenBlockedAt); }

void FilterState::noteName(const std::optional<std::string>& name, std::map<std::string, platform::Date>& notes) {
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
    if (lookupsPastAt.size() > lookupsPastKept) {
        lookupsPastAt.erase(lookupsPastAt.begin(), lookupsPastAt.end() - lookupsPastKept);
    }
}

void FilterState::noteAliasesLocked(const std::vector<std::string>& names) {
    const platform::Date now = clock.now();
    for (const auto& name : names) aliases[name] = now;
    if (aliases.size() <= aliasesBound) return;
    std::erase_if(aliases, [now](const auto& alias) { return now.secondsSince(alias.second) >= aliasWindow; });
    if (aliases.size() <= aliasesBound) return;
    std::vector<std::pair<platform::Date, std::string>> newestFirst;
    for (const auto& [name, at] : aliases) newestFirst.emplace_back(at, name);
    std::sort(newestFirst.begin(), newestFirst.end(), std::greater<>());
    newestFirst.resize(aliasesBound / 2);
    aliases.clear();
    for (auto& [at, name] : newestFirst) aliases.emplace(std::move(name), at);
}

bool FilterState::isRecentAlias(const std::string& name) {
    const platform::Date now = clock.now();
    std::lock_guard guard(lock);
    const auto found = aliases.find(name);
    return found != aliases.end() && now.secondsSince(found->second) < aliasWindow;
}

void FilterState::noteClientOwnName(const std::string& address, const std::string& port, const std::string& name,
                                    platform::Date date) {
    std::lock_guard guard(intoTunnelLock);
    if (clientOwnNamed.size() > clientOwnNamesBound) {
        std::erase_if(clientOwnNamed,
                      [date](const auto& noted) { return date.secondsSince(noted.second) >= clientOwnNameWindow; });
        if (clientOwnNamed.size() > clientOwnNamesBound) clientOwnNamed.clear();
    }
    clientOwnNamed[address + " " + port + " " + name] = date;
}

bool FilterState::isClientOwnName(const std::string& address, const std::string& port, const std::string& name,
                                  platform::Date date) {
    std::lock_guard guard(intoTunnelLock);
    const auto found = clientOwnNamed.find(address + " " + port + " " + name);
    return found != clientOwnNamed.end() && date.secondsSince(found->second) < clientOwnNameWindow;
}

// Transport keys ---------------------------------------------------------------------

std::optional<std::tuple<std::string, std::string, std::string>> FilterState::splitTransportKey(
    const std::string& key) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t blank = key.find(' '); blank != std::string::npos; blank = key.find(' ', start)) {
        pieces.push_back(key.substr(start, blank - start));
        start = blank + 1;
    }
    pieces.push_back(key.substr(start));
    if (pieces.size() < 3) return std::nullopt;
    std::string program = pieces[0];
    for (size_t index = 1; index + 2 < pieces.size(); ++index) program += " " + pieces[index];
    return std::make_tuple(std::move(program), pieces[pieces.size() - 2], pieces.back());
}

}  // namespace fenwarden
