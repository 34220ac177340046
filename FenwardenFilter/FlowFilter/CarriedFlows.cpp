// Flows a client of the secure connection opens to relay an application's
// connection past its tunnel: judged as the carried application going
// directly. The filter's own exit probes are carriers too, and a client flow
// that carries one is closed, so that no probe through the tunnel is taken
// over a direct path unnoticed.

#include <algorithm>

#include "FenwardenFilter/FilterBase/FilterAddOn.h"
#include "FenwardenFilter/FlowFilter/FilterProvider.h"
#include "FenwardenFilter/FlowFilter/FlowBytes.h"
#include "FenwardenFilter/NetworkWatch/CanonicalAddress.h"
#include "Platform/Text/Text.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {
namespace {

using platform::NEFilterDataVerdict;
using platform::NEFilterNewFlowVerdict;
using Verdict = Policy::Decision::Verdict;

// Upper limit in bytes for the first look at what an own probe sends.
constexpr size_t probePeek = 4096;

using platform::now;

// Keeps the order of first appearance. The linear search suits the few names of one flow.
void addOnce(std::vector<std::string>& names, const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

}  // namespace

// Returns whether the client's flow may go on; false closes it. The probe test comes first, so
// neither the policy nor a missing add-on can let a carried probe through.
bool FilterProvider::carriedVerdict(const Connection& c, const FilterState::Carrier& carrier, bool quic) {
    if (carrier.probe) {
        closeCarriedProbe(now());
        return false;  // also while observing
    }
    const bool checks = state.currentPolicy().checksRoutes;
    const bool watches = addOn && addOn->watchesSites();
    // With no route checks and no watched sites, the decision matters only to an add-on that is
    // told about the carried flow. Without that add-on or that flow there is nothing left to do.
    if (!checks && !watches && (!addOn || !carrier.flow)) return true;
    const Policy::Decision decision = decideCarried(c, carrier, quic);
    // The decision can close the flow only when the policy checks routes. While observing,
    // `logCarried` returns true even for a block, so the steps below still run with `allowed`
    // false.
    if (checks && !logCarried(c, carrier, decision, quic)) return false;
    const bool allowed = decision.verdict == Verdict::allow;
    // The site check must come before `wentDirectly`, otherwise the add-on would hear of a direct
    // connection that is then closed.
    if (allowed && watches && !checkCarriedSite(c, carrier, quic)) return false;
    if (carrier.flow && addOn) addOn->wentDirectly(*carrier.flow, allowed ? std::optional(decision.reason) : std::nullopt);
    // A hidden name is withheld, since the name that can be read need not be the real server's;
    // the address is still passed on.
    if (checks && allowed && decision.reason == Policy::Reason::shared && c.ip && addOn) {
        addOn->wentShared(c.hidden ? std::nullopt : c.hostName(), *c.ip);
    }
    return true;
}

// Judges the flow with the path fixed to direct and the carried program's denial in place of the
// client's own.
Policy::Decision FilterProvider::decideCarried(const Connection& c, const FilterState::Carrier& carrier, bool quic) {
    const Policy policy = state.currentPolicy();
    const auto host = c.hostName();
    std::vector<std::string> lookedUp;
    // DNS names are looked up only when the flow gives no name or hides it; a readable name needs
    // no help.
    if ((!host || c.hidden) && c.ip) lookedUp = flowNeighbours.lookedUpNames(canonicalAddress(*c.ip).value_or(*c.ip));
    Policy::ConnectionFacts facts;
    if (host) facts.host = *host;
    if (c.ip) facts.ip = *c.ip;
    facts.path = Policy::Path::direct;
    facts.quic = quic;
    // Without a host, the flow counts as hidden as soon as DNS answers offer names for its
    // address. With no host and two such names, `hidden` is true and both names go to the policy;
    // with none it is false.
    facts.hidden = host ? c.hidden : !lookedUp.empty();
    facts.lookedUp = lookedUp;
    facts.deniedApp = carrierRule(carrier, policy).deniedOrInherits;
    // The sign-in exception never applies to a carried flow.
    facts.signIn = [] { return false; };
    facts.listedAt = [this](std::string_view address) {
        const auto configured = flowNeighbours.configuredAddOn();
        return configured && configured->listedSite(std::string(address)).has_value();
    };
    return policy.decide(facts);
}

// The program's own denial is tested first and leaves the name empty, because no other program
// passed it on. An inherited rule carries the name of the forebear it came from.
FilterProvider::CarrierRule FilterProvider::carrierRule(const FilterState::Carrier& carrier, const Policy& policy) {
    if (policy.isDeniedApp(carrier.program, carrier.bundle)) return {true, std::nullopt};
    const auto rule = policy.inheritedRule(Forebear{carrier.program, carrier.bundle}, carrier.forebears);
    if (!rule) return {};
    // Depth counts from 1 for the nearest forebear: depth 2 of three forebears names
    // `forebears[1]`. Raising 0 to 1 keeps the index below from wrapping around, and a depth past
    // the end gives "?".
    const auto depth = static_cast<size_t>(std::max(rule->depth, 1));
    if (depth > carrier.forebears.size()) return {true, "?"};
    const Forebear& passer = carrier.forebears[depth - 1];
    return {true, passer.bundle ? passer.bundle : passer.identifier ? passer.identifier : "?"};
}

// Returns whether the flow may go on, and records a flow that is blocked or would be. While
// observing it returns true on every path.
bool FilterProvider::logCarried(const Connection& c, const FilterState::Carrier& carrier,
                                const Policy::Decision& decision, bool quic) {
    if (decision.verdict == Verdict::allow) return true;
    const bool blocked = state.blocks();
    const auto host = c.hostName();
    // A refusal and a nameless QUIC flow leave no event, but are still closed while the filter
    // blocks.
    if (decision.verdict == Verdict::refuse || (!host && quic)) return !blocked;
    const Policy policy = state.currentPolicy();
    const CarrierRule rule = carrierRule(carrier, policy);
    FilterEvent event(now(), host, c.ip, c.port, carrier.shown, blocked, 1, true, std::nullopt);
    if (policy.listMode) event.listMode = std::string(toString(*policy.listMode));
    if (carrier.own) event.own = true;
    if (rule.deniedOrInherits) {
        event.denied = true;
    } else if (!policy.closed->isEmpty()) {
        // The DNS names serve only a flow without a host; a known host is tested by itself. A
        // denied program is not tested for closed sites, so one event is never marked both denied
        // and closed.
        const auto behind = host || !c.ip ? std::vector<std::string>() : flowNeighbours.lookedUpNames(*c.ip);
        if (policy.closes(host, c.ip, behind)) event.closed = true;
    }
    event.launchedBy = rule.name;
    if (blocked) neighbours.appendToBlockLog(event);
    {
        // `rememberLocked` expects the caller to hold the lock. The block log is written before
        // the lock is taken, and only for real blocks, while the state remembers observed ones
        // too.
        std::lock_guard guard(state.lock);
        state.rememberLocked(event);
    }
    log.info("carried %{public}s %{private,mask.hash}s %{private,mask.hash}s:%{public}s for %{private,mask.hash}s by "
             "%{private,mask.hash}s",
             blocked ? "blocked" : "would block", host.value_or("-"), c.ip.value_or("-"), c.port.value_or("-"),
             carrier.shown.value_or("?"), c.app.identifier.value_or("?"));
    return !blocked;
}

// Tests the names against the exit their site demands for a direct connection. The carried
// application's host goes in before the name read from the client's flow, and a flow without names
// passes.
bool FilterProvider::checkCarriedSite(const Connection& c, const FilterState::Carrier& carrier, bool quic) {
    if (!addOn || !addOn->watchesSites()) return true;
    std::vector<std::string> names;
    if (carrier.host) addOnce(names, *carrier.host);
    if (const auto host = c.hostName()) addOnce(names, *host);
    // Names from DNS answers are a last resort, used only for QUIC when neither the carrier nor
    // the flow gave a name.
    if (quic && names.empty() && c.ip) {
        for (const auto& name : flowNeighbours.lookedUpNames(*c.ip)) addOnce(names, name);
    }
    if (names.empty()) return true;
    const auto exit = addOn->siteExit(names, std::nullopt);
    if (!exit || exit->direct == SiteExit::Verdict::met()) return true;
    // Only names from DNS answers: closed without a word while blocking.
    if (quic && !carrier.host && !c.hostName()) return !state.blocks();
    return logSiteVerdict(c, exit->site, exit->direct, nullptr, std::nullopt, &carrier);
}

// Gives the names a carried flow may be judged by: none without a host, otherwise at most one.
std::vector<std::string> FilterProvider::carriedNames(const std::optional<std::string>& host, platform::ByteSpan hello,
                                                      const FilterState::Carrier* carrier, bool useCarrierHost) {
    if (!host) return {};
    // When the hello hides its name and the carrier recorded another host, the readable name is
    // not taken for the server's. The caller chooses between the carrier's host and no name at
    // all.
    if (carrier && carrier->host && carrier->host != host && HostSniffer::hidesName(hello)) {
        if (useCarrierHost) return {*carrier->host};
        return {};
    }
    return {*host};
}

// Own flows pass at once unless they look like an exit probe: TCP to a remote, non-DNS port
// through the tunnel while sites are watched. Such a probe is recorded as a carrier before it may
// send, so that a client flow relaying it can be recognised.
NEFilterNewFlowVerdict FilterProvider::ownFlow(const Connection& c,
                                               const std::shared_ptr<platform::NEFilterSocketFlow>& flow) {
    const bool probe = addOn && addOn->watchesSites() && !c.udp && !c.dns && c.ip && !Policy::isLocal(*c.ip) &&
                       c.port && c.port != "53" && c.port != "853" && goesThroughTunnel(c);
    if (!probe) return NEFilterNewFlowVerdict::allow();
    const auto& id = flow->identifier();
    const platform::Date at = now();
    state.recordCarrier(c.ip, c.port, false, c.app, std::nullopt, std::nullopt, false, id, at, {}, std::nullopt, true);
    state.findCarrier(id, c.ip, c.port, false, std::nullopt);
    state.noteOwnProbeFlow(id, at);
    // Asks for outbound bytes only; the server's answers are not inspected.
    return NEFilterNewFlowVerdict::filterDataVerdict(false, 0, true, probePeek);
}

// Records the probe a second time, now with the server name and the hello's random value, which
// are known only once its first bytes are there.
NEFilterDataVerdict FilterProvider::ownFlowData(const std::shared_ptr<platform::NEFilterSocketFlow>& flow,
                                                platform::ByteSpan data) {
    const auto& id = flow->identifier();
    const auto name = HostSniffer::host(data);
    // An incomplete hello is peeked at again, and the probe's time is renewed so that the wait
    // does not count against it.
    if (!name && flowbytes::needsMore(data)) {
        state.noteOwnProbeFlow(id, now());
        return flowbytes::repeek();
    }
    const auto remote = Connection::remoteEndpointText(*flow);
    // An address given as server name is dropped, so the carrier is recorded without a host.
    const auto host = name && !Policy::isAddress(*name) ? std::optional(platform::text::asciiLowercased(*name)) : std::nullopt;
    state.recordCarrier(remote ? std::optional(remote->host) : std::nullopt,
                        remote ? std::optional(remote->port) : std::nullopt, false, AppIdentity(), host,
                        flowbytes::helloRandom(data), true, id, now(), {}, std::nullopt, true);
    return NEFilterDataVerdict::allow();
}

void FilterProvider::closeCarriedProbe(platform::Date at) {
    state.noteOwnProbeCarried(at);
    log.log("own check of a site's exit sent directly by the client: closed");
}

}  // namespace fenwarden
