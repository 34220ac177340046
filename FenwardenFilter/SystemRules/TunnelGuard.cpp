/*
 * Counts the flows of each guarded target and decides whether a new flow passes, waits or is
 * refused. The last close of a target moves it from `open` to `lingering`, unless it had been
 * refused for lack of room. A waiting flow sits in `held` until `rulesAppliedLocked` learns how a
 * rule set fared and hands it back as released or refused. For that, `ruled` names the targets
 * covered by the rules in force, `coming` those of the set being applied, and `leftOut` and
 * `noRoom` those without a rule.
 */
#include "FenwardenFilter/SystemRules/TunnelGuard.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include "FenwardenFilter/FilterBase/FilterEnvironment.h"
#include "FenwardenFilter/FilterBase/StateFolder.h"
#include "FenwardenFilter/ProgramIdentity/ProcessSockets.h"
#include "FenwardenFilter/ProgramIdentity/ProcessTable.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {
namespace {

// An empty result gives a guard that still counts and holds flows but asks for no owners and
// schedules no saves.
std::optional<TunnelGuard::Inheritance> standardInheritance() {
    if (FilterEnvironment::current().sandboxed) return std::nullopt;
    const auto& folder = StateFolder::shared().folderURL();
    if (!folder) return std::nullopt;
    return TunnelGuard::systemInheritance(*folder / "guarded.json");
}

// Each text must be a valid address, a slash and a prefix, as in "2000::/3": the parsed results
// are dereferenced without a check, so this is for literals only.
std::vector<IPNetwork> networks(std::initializer_list<const char*> texts) {
    std::vector<IPNetwork> list;
    for (const char* text : texts) {
        const std::string_view whole(text);
        const auto slash = whole.find('/');
        const auto host = IPNetwork::fromAddress(whole.substr(0, slash));
        const int prefix = std::stoi(std::string(whole.substr(slash + 1)));
        list.push_back(*IPNetwork::fromBytes(host->bytes(), prefix));
    }
    return list;
}

}  // namespace

TunnelGuard::TunnelGuard(std::optional<Inheritance> inheritance, Network& network)
    : inheritance(std::move(inheritance)), network(network) {}

TunnelGuard::~TunnelGuard() {
    // Must come before the wait: delayed work that starts from here on finds `life` gone and
    // returns without touching the guard.
    life.reset();
    queue.sync([] {});  // a save or check already under way finishes first
}

TunnelGuard::Inheritance TunnelGuard::systemInheritance(std::filesystem::path file) {
    Inheritance inheritance;
    inheritance.file = std::move(file);
    inheritance.owner = [](int32_t pid) -> std::optional<TunnelGuard::Owner> {
        if (pid <= 0) return std::nullopt;
        const auto info = SystemProcesses().bsdInfo(pid);
        if (!info) return std::nullopt;
        return TunnelGuard::Owner{pid, info->started};
    };
    inheritance.sockets = [](const TunnelGuard::Owner& owner) -> std::optional<TunnelGuard::Sockets> {
        if (owner.pid <= 0) return std::nullopt;
        return ProcessSockets::udpPorts(owner.pid, owner.started);
    };
    inheritance.write = [](platform::ByteSpan bytes, const std::filesystem::path& url) {
        StateFolder::shared().writeFile(bytes, url);
    };
    return inheritance;
}

TunnelGuard& TunnelGuard::shared() {
    static TunnelGuard* const guard = new TunnelGuard(standardInheritance());  // never freed: guards until exit
    return *guard;
}

const std::vector<IPNetwork>& TunnelGuard::baseRanges() {
    static const std::vector<IPNetwork> ranges = networks({"0.0.0.0/0", "2000::/3", "fc00::/7"});
    return ranges;
}

const std::vector<IPNetwork>& TunnelGuard::guardedSpace() {
    static const std::vector<IPNetwork> space = [] {
        const auto thisNetwork = networks({"0.0.0.0/8"});
        std::vector<IPNetwork> all;
        for (const auto& range : baseRanges()) {
            for (auto& part : range.subtracting(thisNetwork)) all.push_back(std::move(part));
        }
        return all;
    }();
    return space;
}

bool TunnelGuard::isGuardedLocked(const Target& target) const {
    return open.contains(target) || lingering.contains(target) || inherited.contains(target);
}

bool TunnelGuard::guardsAnyLocked() const { return !open.empty() || !lingering.empty() || !inherited.empty(); }

bool TunnelGuard::holdsEntries() {
    std::lock_guard guard(lock);
    return guardsAnyLocked();
}

uint64_t TunnelGuard::currentEpoch() {
    std::lock_guard guard(lock);
    return epoch;
}

// Clears targets, rules and held flows but not the address watch, the epoch or the `saveDue` and
// `checking` flags, since work already queued for those flags still runs and clears them itself.
void TunnelGuard::resetLocked() {
    flows.clear();
    open.clear();
    lingering.clear();
    owners.clear();
    inherited.clear();
    addressPorts.clear();
    unboundBefore.clear();
    inheritedPorts.clear();
    ruled.clear();
    coming.reset();
    leftOut.clear();
    noRoom.clear();
    held.clear();
    rulesActive = true;
}

TunnelGuard::Admission TunnelGuard::flowOpened(std::shared_ptr<platform::NEFilterFlow> flow, const platform::UUID& id,
                                               const Target& target, const std::optional<std::string>& localPort,
                                               std::optional<int32_t> pid, platform::NEFilterResumeVerdict verdict,
                                               bool hold) {
    std::optional<Owner> owner;
    // Without an owner the target is guarded all the same, but `writeMemory` skips it, so it does
    // not survive a restart.
    if (inheritance && pid) owner = inheritance->owner(*pid);

    // The unbound ports an owner already had at its first portless flow to an
    // address: later ones are sockets that may send there beside the tunnel.
    std::optional<std::set<std::string>> unboundNow;
    if (target.kind == Target::Kind::address && !localPort && owner) {
        bool recorded;
        {
            std::lock_guard guard(lock);
            const auto found = unboundBefore.find(target);
            recorded = found != unboundBefore.end() && found->second.contains(*owner);
        }
        if (!recorded) {
            const auto sockets = inheritance->sockets(*owner);
            // When the sockets can't be read, the empty set makes every unbound port found later
            // count as new.
            unboundNow = sockets ? sockets->unboundPorts : std::set<std::string>{};
        }
    }

    std::lock_guard guard(lock);
    if (target.kind == Target::Kind::address && localPort) {
        if (addressPorts[target].insert(*localPort).second) scheduleSaveLocked();
    }
    // The lock was free during the look-up, so another flow may have recorded this owner
    // meanwhile; `try_emplace` keeps the earlier set.
    if (unboundNow) unboundBefore[target].try_emplace(*owner, std::move(*unboundNow));
    // An id seen before changes nothing here, so the number in `open` equals the flows in `flows`
    // with that target, and each close takes away exactly one.
    if (flows.try_emplace(id, target).second) {
        ++open[target];
        lingering.erase(target);
        if (owner && owners[target].insert(*owner).second) scheduleSaveLocked();
    }
    if (!hold) return Admission::pass;
    if (noRoom.contains(target)) return Admission::refuse;
    // While a new set is on its way the target must be in both: the old rules still apply now, and
    // the new ones may no longer cover it. A target only in `coming` waits for the result.
    if (ruled.contains(target) && (!coming || coming->contains(target))) return Admission::pass;
    held.push_back(Held{std::move(flow), target, std::move(verdict), platform::Clock::current().now()});
    return Admission::hold;
}

TunnelGuard::Admission TunnelGuard::flowOpened(const Opening& opening) {
    const auto id = opening.flow->identifier();
    return flowOpened(opening.flow, id, opening.target, opening.localPort, opening.pid, opening.verdict,
                      opening.listsClose);
}

// With three flows open, the first two closes only lower the count to 2 and 1 and return false. An
// unknown id also returns false, so closing twice does no harm.
bool TunnelGuard::flowClosed(const platform::UUID& id, platform::Date at) {
    std::lock_guard guard(lock);
    const auto found = flows.find(id);
    if (found == flows.end()) return false;
    const Target target = found->second;
    flows.erase(found);
    if (auto count = open.find(target); count != open.end() && count->second > 1) {
        --count->second;
        return false;
    }
    open.erase(target);
    // A refused target has no rule to keep; letting it linger would only
    // refuse its next flow again.
    if (noRoom.erase(target) > 0) return false;
    lingering[target] = at.adding(lingerTime);
    // Room freed by the linger may fit targets refused before: hold their flows again.
    noRoom.clear();
    return true;
}

// Takes a flow back without lingering, unlike `flowClosed`. The owners go too, and the file is
// rewritten, once no other table guards the target.
void TunnelGuard::removeFlowLocked(const platform::UUID& id) {
    const auto found = flows.find(id);
    if (found == flows.end()) return;
    const Target target = found->second;
    flows.erase(found);
    if (auto count = open.find(target); count != open.end() && count->second > 1) {
        --count->second;
        return;
    }
    open.erase(target);
    if (!isGuardedLocked(target) && owners.erase(target) > 0) scheduleSaveLocked();
}

// Each guarded target counts once, however many flows or tables hold it: `open` comes first, then
// `lingering`, then `inherited`, each skipping what was counted before.
TunnelGuard::Counts TunnelGuard::guardedCountsLocked() const {
    Counts counts;
    auto count = [&counts](const Target& target) {
        ++(target.kind == Target::Kind::port ? counts.sockets : counts.addresses);
    };
    for (const auto& [target, number] : open) count(target);
    for (const auto& [target, until] : lingering) {
        if (!open.contains(target)) count(target);
    }
    for (const auto& [target, from] : inherited) {
        if (!open.contains(target) && !lingering.contains(target)) count(target);
    }
    std::set<Target> without = noRoom;
    without.insert(leftOut.begin(), leftOut.end());
    counts.withoutRule = int64_t(without.size());
    return counts;
}

// Suppose A is in `coming`, B in `leftOut`, and C opened after the set was built. On success A is
// released, B refused, and C waits for the next set. On failure `ruled` stays as it was, and every
// held flow it does not cover is refused.
TunnelGuard::Outcome TunnelGuard::rulesAppliedLocked(bool ok) {
    std::optional<std::set<Target>> leftOutNow;
    if (ok) {
        if (coming) ruled = *coming;
        leftOutNow = leftOut;
    }
    coming.reset();
    Outcome outcome;
    // With the rules off there is nothing to wait for, so all held flows go on, whatever `ok`
    // says.
    if (!rulesActive) {
        outcome.released = std::move(held);
        held.clear();
        return outcome;
    }
    std::vector<Held> waiting;
    for (auto& entry : held) {
        if (ruled.contains(entry.target)) {
            outcome.released.push_back(std::move(entry));
        } else if (!leftOutNow || leftOutNow->contains(entry.target)) {
            // Remembered so that `flowOpened` refuses the target's next flows at once instead of
            // holding them.
            noRoom.insert(entry.target);
            outcome.refused.push_back(std::move(entry));
        } else {
            waiting.push_back(std::move(entry));
        }
    }
    held = std::move(waiting);
    return outcome;
}

// The map is sorted by target, not by time, so every entry is looked at; empty when nothing
// lingers.
std::optional<platform::Date> TunnelGuard::earliestLingeringLocked() const {
    std::optional<platform::Date> earliest;
    for (const auto& [target, until] : lingering) {
        if (!earliest || until < *earliest) earliest = until;
    }
    return earliest;
}

}  // namespace fenwarden
