// Watched sites reached only through exits in chosen countries: every flow
// the policy allows is let go, held until its site's exit is measured, held
// for the route the secure connection's client gives it, or closed. Also the
// names of a flow, the start marks of flows and the network's fingerprint.

#include <algorithm>
#include <array>
#include <string_view>

#include "FenwardenFilter/FilterBase/FilterAddOn.h"
#include "FenwardenFilter/FlowFilter/FilterProvider.h"
#include "FenwardenFilter/NetworkWatch/CanonicalAddress.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {
namespace {

using platform::NEFilterDataVerdict;
using platform::NEFilterNewFlowVerdict;
using Case = FilterProvider::SiteGate::Case;
using Reason = Policy::Reason;
using VerdictCase = SiteExit::Verdict::Case;

// Reasons whose flows no site's exit concerns (also for paused and kept flows).
constexpr std::array<Reason, 6> exemptReasons{Reason::off,       Reason::local,        Reason::dns,
                                              Reason::transport, Reason::unconfigured, Reason::server};
constexpr double exitWait = 7.0;
// Should the callback run at once, this delay still leaves time to return pause() before
// resumeFlow is called for the same flow.
constexpr double settleHop = 0.02;
// Upper bound of the map of start marks. Sweeping begins only at this size, at intervals of more
// than a second, and removes marks at least ten seconds old.
constexpr size_t startMarksMost = 4096;
constexpr double startSweepSpacing = 1;
constexpr double startMarkAge = 10;

// Public encrypted-DNS resolvers: their names are matched whole or below a dot.
constexpr std::array<std::string_view, 8> resolverNames{
    "dns.google",        "cloudflare-dns.com",  "one.one.one.one", "dns.quad9.net",
    "doh.opendns.com",   "dns.adguard-dns.com", "dns.nextdns.io",  "doh.cleanbrowsing.org"};

using platform::now;

// Judged by protocol and port alone; the payload is not looked at.
bool isQUIC(const Connection& c) {
    return c.udp && c.port == "443";
}

// Turns the verdict for one known way into a gate. Met gives the empty gate, which callers treat
// as free; pending waits; each other kind closes and carries its verdict along for the log.
FilterProvider::SiteGate gateOf(const SiteExit& exit, const SiteExit::Verdict& verdict) {
    switch (verdict.kind()) {
        case VerdictCase::met: return {};
        case VerdictCase::pending: return {Case::wait, exit, std::nullopt};
        default: return {Case::close, exit, verdict};
    }
}

// Keeps the order in which names were first seen.
void addOnce(std::vector<std::string>& names, const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

}  // namespace

bool FilterProvider::isExempt(Policy::Reason reason) {
    return std::find(exemptReasons.begin(), exemptReasons.end(), reason) != exemptReasons.end();
}

// Decides without side effects of its own on the flow: callers log, hold or drop. Free is the
// answer whenever the gate does not apply, no name is known or no watched site matches. Otherwise
// the way the flow takes, direct or via the server, selects which of the site's two verdicts
// counts.
FilterProvider::SiteGate FilterProvider::siteGate(const Connection& c, Policy::Reason reason,
                                                  const std::optional<std::vector<std::string>>& names,
                                                  std::optional<SiteWay> way) {
    if (!addOn || !addOn->watchesSites() || isExempt(reason) || c.builder ||
        c.app.isOwn(flowNeighbours.ownTeam()) || c.dns || (c.ip && Policy::isLocal(*c.ip))) {
        return {};
    }
    // Names passed in replace the connection's own even when the list is empty, and an empty list
    // leaves the flow free.
    const auto asked = names ? *names : gateNames(c);
    if (asked.empty()) return {};
    std::optional<std::string> tunnel;
    // The route to the flow's own address is preferred. If that is a real network or unknown, the
    // default route is tried, so a flow past the tunnel can still ask about the tunnel's exit.
    if (c.ip) tunnel = tunnelInterface(flowNeighbours.routed(*c.ip, false));
    if (!tunnel) tunnel = tunnelInterface(flowNeighbours.defaultRoute(false));
    const auto exit = addOn->siteExit(asked, tunnel);
    if (!exit) return {};
    // Outside the tunnel the server cannot be involved, so a known way or a mark is not consulted.
    if (!goesThroughTunnel(c)) return gateOf(*exit, exit->direct);
    if (way) return gateOf(*exit, *way == SiteWay::direct ? exit->direct : exit->viaServer);
    // Without a known way, marks left for the same name or address decide. A direct mark is tested
    // first and wins if both exist.
    const auto marks = markNames(c);
    if (state.isMarkedDirect(marks)) return gateOf(*exit, exit->direct);
    if (state.isMarkedViaServer(marks)) return gateOf(*exit, exit->viaServer);
    const auto& direct = exit->direct;
    const auto& viaServer = exit->viaServer;
    // With the way unknown, both verdicts are needed before they can be compared, so one pending
    // verdict is enough to wait.
    if (direct.kind() == VerdictCase::pending || viaServer.kind() == VerdictCase::pending) {
        return {Case::wait, exit, std::nullopt};
    }
    // When both ways agree, the route does not matter. If direct is met and the server way
    // refuses, only the client's route can decide, which is byRoute.
    if (direct.kind() == VerdictCase::met && viaServer.kind() == VerdictCase::met) return {};
    if (direct.refuses() && viaServer.refuses()) return {Case::close, exit, viaServer};
    return {Case::byRoute, exit, std::nullopt};
}

// --- New flows.

std::optional<NEFilterNewFlowVerdict> FilterProvider::siteVerdict(
    const Connection& c, Policy::Reason reason, const std::shared_ptr<platform::NEFilterSocketFlow>& flow,
    bool recheck) {
    // An add-on that only keeps site flows has work here only while blocking. In this method
    // nullopt means no objection: the caller goes on with its own verdict.
    if (!addOn || (!addOn->watchesSites() && (!addOn->keepsSiteFlows() || !state.blocks()))) return std::nullopt;
    if (isExempt(reason) || c.builder || c.dns) return std::nullopt;
    // Without a host name the gate would have nothing to match for TCP, so the first bytes are
    // read before it is asked.
    if (c.canSniff && !c.hostName()) return peekVerdict(c, flow);
    // Comes before the gate because a QUIC flow needs naming first. Local addresses and the
    // program's own flows skip this and are found free by siteGate.
    if (isQUIC(c) && (!c.ip || !Policy::isLocal(*c.ip)) && !c.app.isOwn(flowNeighbours.ownTeam())) {
        return startQUICNaming(c, reason, *flow);
    }
    const SiteGate gate = siteGate(c, reason, std::nullopt, std::nullopt);
    switch (gate.kind) {
        case Case::free:
            // A flow that is free now is still peeked at while blocking. A plain allow would end
            // the filter's view of its data, and it could not be kept in steps.
            if (c.canSniff && state.blocks()) return peekVerdict(c, flow);
            return std::nullopt;
        case Case::byRoute:
            if (c.canSniff) return peekVerdict(c, flow);
            // With no bytes to read, the flow cannot be held for the client's route, so it is
            // closed as unverifiable.
            return closedNewFlow(c, flow, gate.exit->site, SiteExit::Verdict::pending());
        case Case::wait:
            // A flow waits once. If the exit is still unmeasured on the recheck, it is closed
            // instead of paused again.
            if (recheck) return closedNewFlow(c, flow, gate.exit->site, SiteExit::Verdict::pending());
            // A filter that only watches does not delay traffic.
            if (!state.blocks()) return std::nullopt;
            addOn->whenExitSettled(gate.exit->site, exitWait, newFlowSettle(c, reason, flow));
            return NEFilterNewFlowVerdict::pause();
        case Case::close: return closedNewFlow(c, flow, gate.exit->site, *gate.verdict);
    }
    return std::nullopt;
}

// A QUIC flow is dropped silently while blocking, so that its program falls
// back to TCP, where the gate can read the name.
std::optional<NEFilterNewFlowVerdict> FilterProvider::closedNewFlow(
    const Connection& c, const std::shared_ptr<platform::NEFilterSocketFlow>& flow, const std::string& site,
    const SiteExit::Verdict& verdict) {
    // This path returns before logSiteVerdict, so it records no site event of its own.
    if (isQUIC(c)) {
        if (!state.blocks()) return std::nullopt;
        return dropIntoTunnel(c, *flow);
    }
    if (logSiteVerdict(c, site, verdict, flow, std::nullopt, nullptr)) return std::nullopt;
    return NEFilterNewFlowVerdict::drop();
}

// The callback holds the flow and a copy of the connection, but only a weak reference to the
// provider. If the provider is gone by then, nothing is resumed.
std::function<void()> FilterProvider::newFlowSettle(const Connection& c, Policy::Reason reason,
                                                    const std::shared_ptr<platform::NEFilterSocketFlow>& flow) {
    return [weak = weak_from_this(), c, reason, flow] {
        platform::DispatchQueue::global().asyncAfter(settleHop, [weak, c, reason, flow] {
            if (auto self = weak.lock()) self->resumeFlow(flow, self->settledNewFlowVerdict(c, reason, flow));
        });
    };
}

// Gives a paused flow its final answer. The gate is asked again with recheck set, so a wait that
// has not settled becomes a close.
NEFilterNewFlowVerdict FilterProvider::settledNewFlowVerdict(const Connection& c, Policy::Reason reason,
                                                             const std::shared_ptr<platform::NEFilterSocketFlow>& flow) {
    if (auto verdict = siteVerdict(c, reason, flow, true)) return *verdict;
    // A datagram flow cannot be looked at again: it goes only when free at once.
    if (c.udp) return NEFilterNewFlowVerdict::drop();
    if (c.canSniff && state.blocks()) return peekVerdict(c, flow);
    // Booked only here, after the exits for closed and peeked flows, so that a flow is not counted
    // as allowed before it is.
    bookAllowed(reason, c);
    return withReports(NEFilterNewFlowVerdict::allow(), c, *flow);
}

// --- Named flows.

std::optional<NEFilterDataVerdict> FilterProvider::siteDataVerdict(
    const Connection& c, Policy::Reason reason, const std::shared_ptr<platform::NEFilterSocketFlow>& flow,
    platform::ByteSpan data, std::optional<platform::Date> since, bool everyName, bool recheck) {
    // Without everyName the list stays nullopt, and siteGate then takes the names from gateNames.
    const auto names = everyName ? std::optional(allNames(c)) : std::nullopt;
    const SiteGate gate = siteGate(c, reason, names, std::nullopt);
    switch (gate.kind) {
        case Case::free: return std::nullopt;
        case Case::close:
            // logSiteVerdict returns true when the filter is not blocking. The event is recorded
            // and the flow goes on as if free.
            if (logSiteVerdict(c, gate.exit->site, *gate.verdict, flow, std::nullopt, nullptr)) return std::nullopt;
            return NEFilterDataVerdict::drop();
        case Case::wait:
            if (recheck) {
                if (logSiteVerdict(c, gate.exit->site, SiteExit::Verdict::pending(), flow, std::nullopt, nullptr)) {
                    return std::nullopt;
                }
                return NEFilterDataVerdict::drop();
            }
            if (!state.blocks()) return std::nullopt;
            // The data is a view belonging to the caller, so its bytes are copied for the
            // callback, which runs after this call has returned. The names go along so that the
            // second look judges by the same list.
            addOn->whenExitSettled(gate.exit->site, exitWait,
                                   dataSettle(c, reason, flow, platform::Bytes(data.begin(), data.end()), since,
                                              names));
            return NEFilterDataVerdict::pause();
        case Case::byRoute: return holdForClientRoute(c, flow, data, since, *gate.exit);
    }
    return std::nullopt;
}

// Like newFlowSettle, but the closure also owns the bytes and names, because the settled verdict
// may have to hold them for the client's route or count them.
std::function<void()> FilterProvider::dataSettle(const Connection& c, Policy::Reason reason,
                                                 const std::shared_ptr<platform::NEFilterSocketFlow>& flow,
                                                 platform::Bytes data, std::optional<platform::Date> since,
                                                 std::optional<std::vector<std::string>> names) {
    return [weak = weak_from_this(), c, reason, flow, data = std::move(data), since, names = std::move(names)] {
        platform::DispatchQueue::global().asyncAfter(settleHop, [weak, c, reason, flow, data, since, names] {
            if (auto self = weak.lock()) {
                self->resumeFlow(flow, self->settledDataVerdict(c, reason, flow, data, since, names));
            }
        });
    };
}

// Second and last look at a paused named flow. It may still be held for the client's route, but an
// unmeasured exit now counts as pending and closes it.
NEFilterDataVerdict FilterProvider::settledDataVerdict(const Connection& c, Policy::Reason reason,
                                                       const std::shared_ptr<platform::NEFilterSocketFlow>& flow,
                                                       platform::ByteSpan data, std::optional<platform::Date> since,
                                                       const std::optional<std::vector<std::string>>& names) {
    const SiteGate gate = siteGate(c, reason, names, std::nullopt);
    switch (gate.kind) {
        case Case::byRoute: return holdForClientRoute(c, flow, data, since, *gate.exit);
        case Case::close:
        case Case::wait: {
            const auto verdict = gate.kind == Case::close ? *gate.verdict : SiteExit::Verdict::pending();
            if (!logSiteVerdict(c, gate.exit->site, verdict, flow, std::nullopt, nullptr)) {
                return NEFilterDataVerdict::drop();
            }
            // Reached only when the verdict was logged without blocking; the flow then continues
            // to the allow below.
            break;
        }
        case Case::free: break;
    }
    bookAllowed(reason, c);
    // The size serves twice: as the starting point for the rate and as the bytes to pass now. With
    // 517 bytes a kept flow passes 4613 before its next step.
    const auto count = static_cast<int64_t>(data.size());
    const auto kept = keepSiteFlow(c, reason, names ? *names : gateNames(c), flow, count, count, std::nullopt);
    return withReports(kept.value_or(NEFilterDataVerdict::allow()), c, *flow);
}

// Records a site's refusal and returns true when the flow may go on all the same. Callers drop on
// false, so the result must stay the opposite of closes.
bool FilterProvider::logSiteVerdict(const Connection& c, const std::string& site, const SiteExit::Verdict& verdict,
                                    const std::shared_ptr<platform::NEFilterSocketFlow>& flow,
                                    std::optional<bool> blocked, const FilterState::Carrier* carrier) {
    // A caller that already knows whether the flow was blocked passes it in; otherwise the current
    // state decides.
    const bool closes = blocked.value_or(state.blocks());
    auto host = c.hostName();
    // The carrier's host fills in only when the connection has none, whereas its program, if
    // given, replaces the connection's.
    if (!host && carrier) host = carrier->host;
    const auto app = carrier && carrier->shown ? carrier->shown : c.program.shown();
    FilterEvent event(now(), host, c.ip, c.port, app, closes, 1, std::nullopt, std::nullopt);
    if (c.listMode) event.listMode = std::string(toString(*c.listMode));
    if (carrier) event.excluded = true;
    if (carrier && carrier->own) event.own = true;
    event.site = site;
    switch (verdict.kind()) {
        case VerdictCase::notMet:
            event.siteState = "notMet";
            event.siteCountry = verdict.text();
            break;
        case VerdictCase::notMetInTurn:
            event.siteState = "notMet";
            event.siteCountry = verdict.text();
            event.siteInTurn = true;
            break;
        case VerdictCase::unmeasurable: event.siteState = "unmeasurable"; break;
        case VerdictCase::met:
        // Callers pass pending for flows that cannot wait any longer, so it is shown as a site
        // whose exit could not be verified.
        case VerdictCase::pending: event.siteState = "unverifiable"; break;
    }
    // The block log receives only real closes. The remembered events also include flows that would
    // have been blocked.
    if (closes) neighbours.appendToBlockLog(event);
    {
        // The lock covers only the remembering and is released before matchCarrier and the log
        // call.
        std::lock_guard guard(state.lock);
        state.rememberLocked(event);
    }
    if (closes && flow) matchCarrier(c, *flow);
    log.info("site %{public}s: %{public}s %{private,mask.hash}s %{private,mask.hash}s:%{public}s", *event.siteState,
             closes ? "blocked" : "would block", host.value_or("-"), c.ip.value_or("-"), c.port.value_or("-"));
    return !closes;
}

// --- Start marks.

void FilterProvider::markStart(const platform::UUID& flow) {
    if (addOn && addOn->watchesSites()) storeStart(flow, now());
}

// When the map is full, old marks are swept first. If 4096 younger marks remain, or the last sweep
// was within a second, the new mark is left out, and takeStart later returns nullopt for that
// flow.
void FilterProvider::storeStart(const platform::UUID& flow, platform::Date at) {
    std::lock_guard guard(startedLock);
    if (started.size() >= startMarksMost && at.secondsSince(startedSwept) > startSweepSpacing) {
        std::erase_if(started, [at](const auto& mark) { return at.secondsSince(mark.second) >= startMarkAge; });
        startedSwept = at;
    }
    if (started.size() >= startMarksMost) return;
    started[flow] = at;
}

// A mark can be taken once; a second call for the same flow finds nothing.
std::optional<platform::Date> FilterProvider::takeStart(const platform::UUID& flow) {
    std::lock_guard guard(startedLock);
    const auto found = started.find(flow);
    if (found == started.end()) return std::nullopt;
    const platform::Date at = found->second;
    started.erase(found);
    return at;
}

// --- The network's fingerprint.

void FilterProvider::checkNetwork() {
    const auto configured = flowNeighbours.configuredAddOn();
    if (!configured || !(configured->watchesSites() || configured->followsNetwork())) return;
    // The print lists the default route, the tunnel addresses, a separator and the real addresses.
    // The separator makes an address that moves from one group to the other count as a change. So
    // does a different order within a group.
    std::vector<std::string> print{flowNeighbours.defaultRoute(true).value_or("-")};
    const auto addresses = flowNeighbours.interfaceAddresses();
    print.insert(print.end(), addresses.tunnel.begin(), addresses.tunnel.end());
    print.push_back("|");
    print.insert(print.end(), addresses.real.begin(), addresses.real.end());
    bool changed = false;
    {
        std::lock_guard guard(networkPrintLock);
        // The first print has nothing to be compared with and reports no change. The add-on is
        // told after the lock is released, so its work does not run under networkPrintLock.
        changed = networkPrint && *networkPrint != print;
        networkPrint = std::move(print);
    }
    if (changed) configured->networkChanged();
}

// The dot test accepts "a.dns.google" but not "mydns.google". The size test comes first so that
// the index before the suffix cannot wrap around. The comparison is case-sensitive, so the host
// must be in lower case.
bool FilterProvider::isResolverName(std::string_view host) {
    return std::any_of(resolverNames.begin(), resolverNames.end(), [&host](std::string_view name) {
        return host == name ||
               (host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.');
    });
}

// --- Names of a flow.

std::vector<std::string> FilterProvider::gateNames(const Connection& c) {
    // A known host name stands alone. Only QUIC falls back to looked-up names, of which an address
    // may have several; other flows without a name get an empty list, which the gate lets go.
    if (const auto host = c.hostName()) return {*host};
    if (isQUIC(c) && c.ip) return flowNeighbours.lookedUpNames(canonicalAddress(*c.ip).value_or(*c.ip));
    return {};
}

// Looked-up names come first and the connection's own host last, without duplicates.
std::vector<std::string> FilterProvider::allNames(const Connection& c) {
    std::vector<std::string> names;
    if (c.ip) {
        for (const auto& name : flowNeighbours.lookedUpNames(*c.ip)) addOnce(names, name);
    }
    if (c.host) addOnce(names, *c.host);
    return names;
}

// Gives at most one key for the route marks. A hidden connection is keyed by its address, so its
// host name is not used even if present.
std::vector<std::string> FilterProvider::markNames(const Connection& c) {
    if (!c.hidden) {
        if (auto host = c.hostName()) return {*host};
    }
    if (c.ip) return {*c.ip};
    return {};
}

}  // namespace fenwarden
