/*
 * Turns what the filter has seen into totals and lists that can be shown. Events arrive through
 * rememberLocked, which raises a total and either merges the event into a recent twin or appends
 * it to a bounded list; report() later copies the tail of that list. Counts, events and memory
 * share one lock: the functions ending in Locked expect the caller to hold it. report() questions
 * its neighbours outside that lock and takes it in three separate stretches, so its fields do not
 * all describe one instant.
 */
#include <algorithm>
#include <limits>
#include <string_view>

#include "FenwardenFilter/FilterBase/BlockLog.h"
#include "FenwardenFilter/FilterState/FilterState.h"
#include "FenwardenFilter/NetworkWatch/LookedUpNames.h"
#include "FenwardenFilter/NetworkWatch/ProxyWatch.h"
#include "FenwardenFilter/ProgramIdentity/ClientScan.h"
#include "FenwardenFilter/ProgramIdentity/TunnelOwners.h"
#include "Platform/Time/Clock.h"

// Counts, recent events and the status report.

namespace fenwarden {

namespace {

using DatedNames = std::map<std::string, platform::Date>;

// Names of `notes` no more than `window` seconds old, newest first.
std::vector<std::string> recentNewestFirst(const DatedNames& notes, platform::Date now, double window) {
    std::vector<std::pair<std::string, platform::Date>> recent;
    for (const auto& note : notes) {
        // A note dated later than `now` has a negative age and passes too.
        if (now.secondsSince(note.second) <= window) recent.push_back(note);
    }
    // Notes of equal time keep the map's order, by name.
    std::stable_sort(recent.begin(), recent.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<std::string> names;
    for (auto& [name, at] : recent) names.push_back(std::move(name));
    return names;
}

// Later `heldAt` first; names never held go last in their order.
void orderByHeldLater(std::vector<std::string>& names, const DatedNames& heldAt) {
    const auto heldTime = [&heldAt](const std::string& name) {
        const auto found = heldAt.find(name);
        return found == heldAt.end() ? std::optional<platform::Date>() : found->second;
    };
    // Two names never held compare as equal, so the stable sort leaves them where they were. With
    // A never held, B held at 5 and C held at 9, the order A, B, C becomes C, B, A.
    std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        const auto heldA = heldTime(a);
        const auto heldB = heldTime(b);
        return heldA && (!heldB || *heldA > *heldB);
    });
}

// An absent table counts like an empty one: nothing is allowed.
bool anyAllowed(const std::optional<std::map<std::string, SecureConnectionApp::State>>& decisions) {
    return decisions && std::any_of(decisions->begin(), decisions->end(), [](const auto& decision) {
               return decision.second == SecureConnectionApp::State::allowed;
           });
}

}  // namespace

// A count that would pass the range of its integer stays at the end of the
// range: wrapping would turn a very busy count negative.
void FilterState::addToCountLocked(const std::string& name, int64_t amount) {
    int64_t& entry = counts[name];
    // On overflow the builtin has already stored the wrapped sum, so the entry must be
    // overwritten: the maximum plus 1 becomes the minimum first, then the maximum again.
    if (__builtin_add_overflow(entry, amount, &entry)) {
        entry = amount > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
}

void FilterState::count(Policy::Reason reason, int64_t amount) {
    std::lock_guard guard(lock);
    addToCountLocked(std::string(toString(reason)), amount);
}

void FilterState::rememberLocked(const FilterEvent& event) {
    addToCountLocked(event.blocked ? "blocked" : "wouldBlock", 1);
    const std::string_view target = event.target();
    std::optional<std::string> why;  // read only for an entry of the same program and target
    // Newest last: the scan ends at the first entry too old to be merged into.
    for (auto entry = events.rbegin(); entry != events.rend(); ++entry) {
        if (event.time.secondsSince(entry->time) >= repeatWindow) break;
        // The target first: it mostly differs, where the program mostly is the same.
        if (entry->blocked != event.blocked || entry->target() != target || entry->app != event.app) continue;
        if (!why) why = event.why();
        if (entry->why() != *why) continue;
        // The merged entry keeps the older one's other details but takes the new time, so it moves
        // to the back; left in place it would break the time order the scan relies on.
        FilterEvent merged = std::move(*entry);
        // std::next(entry).base() is the forward iterator to the element the reverse iterator
        // stands on. The erase invalidates the loop's iterators, so the function has to return
        // without another step.
        events.erase(std::next(entry).base());
        merged.time = event.time;
        merged.count += 1;
        events.push_back(std::move(merged));
        return;
    }
    while (events.size() >= eventsKept) events.pop_front();
    events.push_back(event);
}

// Drops the two totals that rememberLocked keeps; counts under other names stay.
void FilterState::clearEvents() {
    neighbours.blockLog->clear();
    neighbours.lookedUpNames->clear();
    neighbours.lookedUpNames->save();
    std::lock_guard guard(lock);
    events.clear();
    counts.erase("blocked");
    counts.erase("wouldBlock");
}

// An owner is named by its bundle, else its identifier, else its path, and left out when it has
// none. Owners of the filter's own team are skipped; while that team is unknown, nobody is.
std::vector<std::string> FilterState::tunnelOwnerNames() {
    if (environment.sandboxed) return {};
    TunnelOwners& owners = *neighbours.tunnelOwners;
    owners.refresh(std::nullopt, 300);
    const auto ownTeam = neighbours.ownTeam();
    std::vector<std::string> names;
    for (const auto& owner : owners.currentOwners()) {
        if (ownTeam && owner.team == ownTeam) continue;
        if (const auto& name = owner.bundle ? owner.bundle : owner.identifier ? owner.identifier : owner.path) {
            names.push_back(*name);
        }
    }
    return names;
}

FilterState::Report FilterState::report() {
    Report report;
    report.route = neighbours.defaultRoute(false);
    // Without a default route the tunnel counts as down.
    report.tunnelUp = report.route && !neighbours.isRealNetwork(*report.route);
    if (report.tunnelUp) checkNativeVPN();
    report.blockedToday = neighbours.blockLog->today();
    const auto ownerNames = tunnelOwnerNames();
    const Policy current = currentPolicy();
    const bool programsSearched = neighbours.clientScan->clientScanFinished();

    {
        std::lock_guard guard(lock);
        const platform::Date now = clock.now();
        report.mode = config.mode;
        report.revertAt = revertAt;
        report.startedAt = startedAt;
        report.filtering = filtering;
        report.rulesFailed = rulesFailed;
        // The number reported is that of the list the mode uses, not of both together.
        const SharedSiteList& listed =
            current.listMode == Policy::ListMode::blocklist ? current.blockList : current.list;
        report.listEntries = int64_t(listed->count());
        report.counts = counts;
        // The min keeps the start inside the list when it holds fewer than eventsReported entries;
        // the copy stays oldest first.
        report.recent.assign(events.end() - std::min(events.size(), eventsReported), events.end());
        // A block list is armed by itself; an allow list needs at least one client decided as
        // allowed.
        report.armed = config.listMode == Policy::ListMode::blocklist || anyAllowed(memory.clientDecisions);
        const auto lookupsLately = std::count_if(lookupsPastAt.begin(), lookupsPastAt.end(), [now](platform::Date at) {
            return now.secondsSince(at) <= lookupPastWindow;
        });
        // Two lookups inside the window beside a third that is older give 2, and nothing is
        // reported.
        report.lookupsPast = report.tunnelUp && config.checkLookups && lookupsLately >= 3;
        report.programsSearched = programsSearched;

        std::vector<std::pair<std::string, platform::Date>> proposed;
        if (memory.proposedClients) proposed.assign(memory.proposedClients->begin(), memory.proposedClients->end());
        // Oldest proposal first, by name where times are equal. The lists picked from the
        // proposals below start out in this order.
        std::stable_sort(proposed.begin(), proposed.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
        for (const auto& [name, at] : proposed) report.proposedApps.push_back(name);

        // A connecting program that is not proposed as well does not show up.
        for (const auto& name : report.proposedApps) {
            if (memory.connectingClients && memory.connectingClients->contains(name)) {
                report.connectingApps.push_back(name);
            }
        }
        orderByHeldLater(report.connectingApps, heldAt);
        report.ownLookups = recentNewestFirst(hiddenBlockedAt, now, reportNoteWindow);

        // Strongly held programs come first, the latest held leading, then tunnel owners in
        // proposal order. Proposed A, B, C, D with A an owner and B, then C, strongly held gives
        // C, B, A; D is left out. A program that is both appears once, as strongly held.
        std::vector<std::string> strong;
        std::vector<std::string> owning;
        for (const auto& name : report.proposedApps) {
            if (strongHeld.contains(name)) {
                strong.push_back(name);
            } else if (std::find(ownerNames.begin(), ownerNames.end(), name) != ownerNames.end()) {
                owning.push_back(name);
            }
        }
        orderByHeldLater(strong, heldAt);
        report.askingApps = std::move(strong);
        report.askingApps.insert(report.askingApps.end(), owning.begin(), owning.end());
    }
    {
        std::lock_guard guard(lock);
        report.closedUnseen = recentNewestFirst(unseenByClosedAt, clock.now(), reportNoteWindow);
    }
    report.signInBlocked = isSignInBlocked();
    {
        std::lock_guard guard(lock);
        // Unlike `armed`, this ignores the list mode: with a block list and no allowed client,
        // armed is true and chosen is false.
        report.chosen = anyAllowed(memory.clientDecisions);
    }
    const auto proxy = neighbours.proxyWatch->state(clock.now(), environment.sandboxed);
    report.proxyClient = proxy.client;
    report.proxyUnchecked = proxy.unchecked;
    report.proxyOwner = proxy.owner;
    report.proxyElsewhere = proxy.elsewhere;
    return report;
}

}  // namespace fenwarden
