// Flows into the tunnel to a watched site whose two verdicts differ: the
// first TLS record goes out, then the flow waits until the secure
// connection's client shows its route. Seen carrying it, the client sent it
// directly; not seen within 2 s, it went through the client's server.

#include <algorithm>

#include "FenwardenFilter/FilterBase/FilterAddOn.h"
#include "FenwardenFilter/FlowFilter/FilterProvider.h"
#include "FenwardenRules/Wire/TLSRecord.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {
namespace {

using platform::NEFilterDataVerdict;

// Counted from the moment the first record was let go, not from the start of the hold.
constexpr double routeWait = 2.0;
// Sightings slightly older than the flow's start still count: for a start at 10.00 s, the search
// begins at 9.95 s.
constexpr double carriedMargin = 0.05;
constexpr double shortestTimer = 0.02;
constexpr double resumeDelay = 0.02;

using platform::now;

// The key must be spelled exactly as noteCarried spells it, or a sighting would never find the
// flow waiting for it.
std::optional<std::string> endpointKey(const Connection& c) {
    if (!c.ip || !c.port) return std::nullopt;
    return std::string(c.udp ? "udp " : "tcp ") + *c.ip + " " + *c.port;
}

// The flow's endpoint key and its server name, those present.
std::vector<std::string> carriedKeys(const FilterProvider::Pending& pending) {
    std::vector<std::string> keys;
    if (auto key = endpointKey(pending.c)) keys.push_back(std::move(*key));
    if (pending.host) keys.push_back(*pending.host);
    return keys;
}

}  // namespace

// Lets out just the first TLS record, which the client needs in order to choose a route, and keeps
// the rest back until the route is known.
NEFilterDataVerdict FilterProvider::holdForClientRoute(const Connection& c,
                                                       const std::shared_ptr<platform::NEFilterSocketFlow>& flow,
                                                       platform::ByteSpan data, std::optional<platform::Date> since,
                                                       const SiteExit& exit) {
    const auto length = c.udp ? std::nullopt : TLSRecord::firstLength(data);
    // UDP, or data with no TLS record at its start, has nothing to release by itself, so the
    // site's verdict is settled now as pending.
    if (!length) {
        return logSiteVerdict(c, exit.site, SiteExit::Verdict::pending(), flow, std::nullopt, nullptr)
                   ? NEFilterDataVerdict::allow()
                   : NEFilterDataVerdict::drop();
    }
    if (data.size() < *length && *length <= TLSRecord::most) {
        // The start time is stored again, or the next round would count from a later moment and
        // could miss an earlier sighting.
        if (since) storeStart(flow->identifier(), *since);
        return NEFilterDataVerdict(0, *length);
    }
    const platform::Date at = now();
    // A hidden name gives no host, so such a flow can be matched by its endpoint alone.
    const Pending pending{c, c.hidden ? std::nullopt : c.hostName(), markNames(c), since.value_or(at), at, exit};
    log.debug("site: %{private,mask.hash}s held for the client's route", pending.host.value_or("-"));
    {
        std::lock_guard guard(verifyLock);
        verifying.insert(pending, flow->identifier(), uptime());
    }
    // With 600 bytes seen and a record of 517, only 517 pass; the next byte brings the flow back.
    return NEFilterDataVerdict(std::min(data.size(), *length), 1);
}

bool FilterProvider::carriedSince(const std::vector<std::string>& keys, platform::Date since) {
    const platform::Date from = since.adding(-carriedMargin);
    // The lock spans all keys, as the lookup inside expects it to be held.
    std::lock_guard guard(state.intoTunnelLock);
    return std::any_of(keys.begin(), keys.end(),
                       [&](const std::string& key) { return state.wasCarriedIntoTunnelLocked(key, from); });
}

// Registers the flow under each of its keys, so that noteCarried can find it, and sets a timer for
// the case that no sighting comes.
void FilterProvider::hold(const Pending& pending, const std::shared_ptr<platform::NEFilterFlow>& flow, bool paused,
                          int64_t end, int64_t count) {
    const auto& id = flow->identifier();
    const auto keys = carriedKeys(pending);
    const platform::Date at = now();
    {
        std::lock_guard guard(holdLock);
        holding[id] = Holding{pending, flow, paused, at, keys, end, count};
        for (const auto& key : keys) holdingAt[key].insert(id);
    }
    // Checked after registering: noteCarried writes its sighting first and then looks for waiting
    // flows, so whichever runs first, one of the two sees the other. Checking earlier would leave
    // a gap.
    if (carriedSince(keys, pending.since)) resolveHeld(id, false);
    // A hold that begins 0.5 s after the record went out waits another 1.5 s; one that begins
    // after 2 s still gets 0.02 s.
    const double delay = std::max(shortestTimer, routeWait - at.secondsSince(pending.at));
    platform::DispatchQueue::global().asyncAfter(delay, [weak = weak_from_this(), id] {
        if (auto self = weak.lock()) self->resolveHeld(id, true);
    });
}

// Called by a sighting, by hold itself and by the timer. Without a sighting only the timer may
// settle the flow; the others leave it waiting.
void FilterProvider::resolveHeld(const platform::UUID& flow, bool fromTimer) {
    std::optional<Pending> pending;
    {
        std::lock_guard guard(holdLock);
        // The pending data is copied so that holdLock is free again before carriedSince takes the
        // tunnel lock; the two are not held together here.
        if (const auto found = holding.find(flow); found != holding.end()) pending = found->second.p;
    }
    if (!pending) return;
    const bool carried = carriedSince(carriedKeys(*pending), pending->since);
    if (!fromTimer && !carried) return;
    std::optional<Holding> held;
    {
        std::lock_guard guard(holdLock);
        held = takeHoldingLocked(flow);
    }
    if (!held) return;  // settled by the other path meanwhile
    const auto verdict = heldVerdict(*held, carried);
    // For a flow that is not paused the marks and logs in heldVerdict are the whole effect, as
    // there is nothing to resume.
    if (!verdict || !held->paused) return;
    // Hold can settle a flow at once, before its own caller has returned, so resuming waits until
    // 0.02 s after the hold began: 0.005 s in, it waits 0.015 s more.
    const double delay = std::max(0.0, resumeDelay - now().secondsSince(held->since));
    platform::DispatchQueue::global().asyncAfter(delay, [weak = weak_from_this(), flow = held->flow, verdict] {
        if (auto self = weak.lock()) self->resumeFlow(flow, *verdict);
    });
}

// Nullopt means that the exit is met and the flow was not paused, so no verdict has to be
// delivered.
std::optional<NEFilterDataVerdict> FilterProvider::heldVerdict(const Holding& held, bool carried) {
    const Pending& pending = held.p;
    const auto& exit = pending.site;
    const auto socketFlow = std::dynamic_pointer_cast<platform::NEFilterSocketFlow>(held.flow);
    const bool blocked = held.paused && state.blocks();
    const auto refusedUnless = [&](const SiteExit::Verdict& verdict) {
        return logSiteVerdict(pending.c, exit.site, verdict, socketFlow, blocked, nullptr)
                   ? NEFilterDataVerdict::allow()
                   : NEFilterDataVerdict::drop();
    };
    const auto kept = [&](SiteWay way) {
        return withReports(keepVerifiedFlow(pending, held.flow, held.end, held.count, way), pending.c, *held.flow);
    };
    if (carried) {
        if (exit.direct == SiteExit::Verdict::met()) {
            std::optional<NEFilterDataVerdict> verdict;
            if (held.paused) verdict = kept(SiteWay::direct);
            wentDirect(pending, held.flow);
            return verdict;
        }
        // The route is remembered even though this flow does not meet the site's direct condition.
        state.markDirect(pendingNames(pending));
        return refusedUnless(exit.direct);
    }
    // Reached only from the timer, since resolveHeld turns back earlier calls that saw no
    // sighting.
    state.markViaServer(pending.keys);
    if (exit.viaServer == SiteExit::Verdict::met()) {
        if (!held.paused) return std::nullopt;
        return kept(SiteWay::viaServer);
    }
    return refusedUnless(exit.viaServer);
}

void FilterProvider::noteCarried(const std::string& ip, const std::string& port, bool udp,
                                 const std::vector<std::string>& names, const FilterState::Carrier* carrier) {
    // A probe's own connection says nothing about the route of a held flow, so it is not recorded
    // either.
    if (carrier && carrier->probe) return;
    state.noteCarried(ip, port, udp, names, now());
    std::vector<std::string> keys = names;
    keys.push_back(std::string(udp ? "udp " : "tcp ") + ip + " " + port);
    // A set, because a flow may wait under both its name and its endpoint and should be settled
    // once. The ids are gathered under the lock and settled after it, as resolveHeld takes
    // holdLock itself.
    std::set<platform::UUID> waiting;
    {
        std::lock_guard guard(holdLock);
        for (const auto& key : keys) {
            if (const auto found = holdingAt.find(key); found != holdingAt.end()) {
                waiting.insert(found->second.begin(), found->second.end());
            }
        }
    }
    for (const auto& id : waiting) resolveHeld(id, false);
}

// The caller holds holdLock. Finding and removing in one step means that a sighting and the timer
// cannot both settle the same flow.
std::optional<FilterProvider::Holding> FilterProvider::takeHoldingLocked(const platform::UUID& flow) {
    const auto found = holding.find(flow);
    if (found == holding.end()) return std::nullopt;
    Holding held = std::move(found->second);
    holding.erase(found);
    // The keys stored at the time of the hold are used, so both tables stay in step; a key with no
    // flow left is removed.
    for (const auto& key : held.keys) {
        const auto ids = holdingAt.find(key);
        if (ids == holdingAt.end()) continue;
        ids->second.erase(flow);
        if (ids->second.empty()) holdingAt.erase(ids);
    }
    return held;
}

void FilterProvider::wentDirect(const Pending& pending, const std::shared_ptr<platform::NEFilterFlow>& flow) {
    state.markDirect(pendingNames(pending));
    const auto& decision = pending.c.decision;
    // The add-on hears only of flows that the rules allowed, while the direct mark is set in
    // either case.
    if (decision.verdict == Policy::Decision::Verdict::allow && addOn) {
        addOn->wentDirectly(flow->identifier(), decision.reason);
    }
}

// Here the address stands bare, unlike in carriedKeys, where it is joined with protocol and port.
std::vector<std::string> FilterProvider::pendingNames(const Pending& pending) {
    std::vector<std::string> names;
    if (pending.host) names.push_back(*pending.host);
    if (pending.c.ip) names.push_back(*pending.c.ip);
    return names;
}

}  // namespace fenwarden
