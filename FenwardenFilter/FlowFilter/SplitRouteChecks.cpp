// What the filter owes the split routes on the path of an allowed flow, and
// the route questions those checks and the verdicts share.

#include "FenwardenFilter/FilterBase/FilterAddOn.h"
#include "FenwardenFilter/FlowFilter/FilterProvider.h"

namespace fenwarden {

// A name is returned only if it is a real one: an empty string or an address written as a name
// counts as none.
std::optional<std::string> FilterProvider::remoteName(const platform::NEFilterFlow& flow) {
    const auto* socketFlow = dynamic_cast<const platform::NEFilterSocketFlow*>(&flow);
    if (!socketFlow) return std::nullopt;
    const auto& name = socketFlow->remoteHostname();
    if (!name || name->empty() || Policy::isAddress(*name)) return std::nullopt;
    return name;
}

bool FilterProvider::addOnYields() const {
    const auto configured = flowNeighbours.configuredAddOn();
    return configured && configured->yields();
}

// Tells whether a connection is entering the tunnel although the add-on refuses its address there.
// The cheap refusals come first; the add-on is asked only once the tunnel is established.
bool FilterProvider::closesSentPast(const Connection& c, const std::optional<std::string>& host) {
    if (!addOn || !addOn->readsAnswers() || !c.ip || addOnYields()) return false;
    const auto& decision = c.decision;
    if (decision.verdict == Policy::Decision::Verdict::allow &&
        (decision.reason == Policy::Reason::off || decision.reason == Policy::Reason::unconfigured)) {
        return false;
    }
    if (c.path && c.path != Policy::Path::tunnel) return false;
    // With no recorded path the current route decides. An unknown route counts as not in the
    // tunnel, so the flow is not closed on a guess.
    if (!c.path) {
        const auto routed = flowNeighbours.routed(*c.ip, false);
        if (!routed || flowNeighbours.isRealNetwork(*routed)) return false;
    }
    if (!addOn->refusesIntoTunnel(host, *c.ip)) return false;
    log.info("into the tunnel, a site sent past it: closed for its next attempt (%{public}s)",
             c.programKey.value_or("?"));
    return true;
}

// Asked only for TCP flows with an address and no recorded path.
bool FilterProvider::routeJustMade(const Connection& c) {
    if (!addOn || !addOn->readsAnswers() || c.udp || c.path || !c.ip || addOnYields()) return false;
    return addOn->routeJustMade(*c.ip);
}

// Registers a tunnel flow for naming when it has no name but its bytes can be read. True means the
// entry was made; every false return comes before the map is touched.
bool FilterProvider::startNaming(const Connection& c, const platform::NEFilterFlow& flow) {
    if (!addOn || !addOn->readsNames()) return false;
    if (c.path != Policy::Path::tunnel || !c.canSniff || remoteName(flow) || !c.ip) return false;
    if (!addOn->wantsName(*c.ip)) return false;
    const auto* socketFlow = dynamic_cast<const platform::NEFilterSocketFlow*>(&flow);
    if (!socketFlow || flowNeighbours.isSystemResolver(*socketFlow)) return false;
    std::lock_guard guard(namingLock);
    naming.insert({}, flow.identifier(), uptime());
    return true;
}

// The recorded path wins over the routing table. With only a host, the default route stands in;
// with neither, the answer is false.
bool FilterProvider::goesThroughTunnel(const Connection& c) {
    if (c.path) return c.path == Policy::Path::tunnel;
    std::optional<std::string> interface;
    if (c.ip) {
        interface = flowNeighbours.routed(*c.ip, false);
    } else if (c.host) {
        interface = flowNeighbours.defaultRoute(false);
    }
    return tunnelInterface(interface).has_value();
}

bool FilterProvider::defaultRouteInTunnel() {
    return tunnelInterface(flowNeighbours.defaultRoute(false)).has_value();
}

// Every interface that is not a real network counts as a tunnel. Nullopt thus means either no
// interface or a real one.
std::optional<std::string> FilterProvider::tunnelInterface(const std::optional<std::string>& interface) {
    if (!interface || flowNeighbours.isRealNetwork(*interface)) return std::nullopt;
    return interface;
}

}  // namespace fenwarden
