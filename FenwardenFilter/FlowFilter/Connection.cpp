/*
 * Builds the facts of one socket flow and puts them to the policy. The constructor first finds the
 * addresses, the owning process and the interfaces, then runs the read steps in a fixed order,
 * because later steps use fields set by earlier ones: the route needs `builder`, the learned names
 * need `listMode` and `canSniff`, and the lineage needs `program`. `decide` comes last and hands
 * the finished fields to the policy. The static functions read endpoints, tokens and the path
 * straight from a flow, so they work without a built connection.
 */
#include "FenwardenFilter/FlowFilter/Connection.h"

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

#include "FenwardenFilter/FilterBase/FilterAddOn.h"
#include "FenwardenFilter/FilterState/FilterState.h"
#include "FenwardenFilter/NetworkWatch/CanonicalAddress.h"
#include "FenwardenFilter/NetworkWatch/RouteProbe.h"
#include "FenwardenFilter/ProgramIdentity/ProcessParent.h"
#include "FenwardenFilter/ProgramIdentity/SystemPrograms.h"
#include "FenwardenRules/Addresses/IPv6.h"
#include "Platform/Processes/AuditToken.h"
#include "Platform/Text/Text.h"

namespace fenwarden {
namespace {

// Only TCP flows to these ports are marked as worth reading for a server name.
constexpr std::array<std::string_view, 4> sniffablePorts{"80", "443", "8080", "8443"};

template <size_t N>
bool isOneOf(const std::optional<std::string>& text, const std::array<std::string_view, N>& table) {
    // A missing text is in no table, so an unknown program or port never matches.
    return text && std::find(table.begin(), table.end(), *text) != table.end();
}

bool isDNSPort(const std::optional<std::string>& port) {
    return port == "53" || port == "853";
}

// A decimal port from 0 to 65535, as a socket can have.
bool isPortText(std::string_view text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits: "443" passes, while "443x", "-1", "70000" and an empty text
    // fail. A number too large for `unsigned` fails through the error code.
    return !text.empty() && error == std::errc() && end == text.data() + text.size() && value <= 65535;
}

// The view points into the given string, which must therefore outlive it.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

// Prefers the process that owns the socket; the app's token stands in only when the system gives
// no process token.
const std::optional<platform::Bytes>& processTokenOf(const platform::NEFilterSocketFlow& flow) {
    return flow.sourceProcessAuditToken() ? flow.sourceProcessAuditToken() : flow.sourceAppAuditToken();
}

AppIdentity identityOf(const std::optional<platform::Bytes>& token, const FlowNeighbours& neighbours) {
    // A missing token or one of the wrong length gives an empty identity, so it is never read as a
    // process.
    if (!token || token->size() != platform::AuditToken::length) return AppIdentity{};
    return neighbours.identify(*token);
}

// The process id and its version, which together name one process.
std::pair<std::optional<int32_t>, std::optional<uint32_t>> processOf(platform::ByteSpan token) {
    return {platform::AuditToken::processID(token), platform::AuditToken::processIDVersion(token)};
}

}  // namespace

// The interfaces of the flow's three routes.
struct Connection::Interfaces {
    std::optional<std::string> actual;        // owns the local address
    std::optional<std::string> routed;        // of the route to the remote address
    std::optional<std::string> defaultRoute;  // of the default route
};

Connection::Connection(const platform::NEFilterSocketFlow& flow, const std::optional<std::string>& hostName,
                       bool sniffed, bool hiddenName, const std::optional<Proxied>& proxied, const Sources& sources)
    : hidden(hiddenName), throughProxy(proxied.has_value()) {
    const FlowNeighbours& neighbours = sources.neighbours;
    const auto remote = remoteEndpointText(flow);
    // Behind a local proxy the flow's own remote end is only the proxy, so the request's real
    // target takes its place.
    if (proxied) {
        ip = proxied->ip;
        port = proxied->port;
    } else if (remote) {
        port = remote->port;
        // An unspecified address names no server: `ip` stays empty, but the port is kept.
        if (!RouteProbe::isUnspecified(remote->host)) ip = remote->host;
    }
    const auto& processToken = processTokenOf(flow);
    app = identityOf(processToken, neighbours);
    if (const auto localEnd = localEndpointText(flow)) local = localEnd->host;
    Interfaces routes;
    // False asks for the cached answer rather than a fresh route look-up.
    if (local) routes.actual = neighbours.interfaceOwning(*local, false);
    if (ip) routes.routed = neighbours.routed(*ip, false);
    routes.defaultRoute = neighbours.defaultRoute(false);
    udp = flow.socketProtocol() == IPPROTO_UDP;

    readIdentity(sources);
    readRoute(routes, sniffed, proxied, neighbours);
    readTarget(hostName, remote ? remote->host : std::string(), sniffed, proxied, neighbours);

    // Needs `dns` from `readTarget`, because a look-up is never assigned to another program.
    // Without a separate app token, the program is the process itself.
    const auto appToken = identities(flow, app, dns, neighbours);
    program = appToken ? identityOf(appToken, neighbours) : app;
    // One copy serves the names, the lineage and the decision, so a policy change midway cannot
    // mix two policies in one connection.
    const Policy policy = sources.state.currentPolicy();
    listMode = policy.listMode;
    const auto names = learnedNames(policy, neighbours);
    hiddenUnknown = hidden && names.empty();
    readLineage(policy, appToken ? appToken : processToken, sources);
    decide(policy, names, neighbours);
}

// Finds out whether the process may carry a tunnel. The route and lineage steps rely on the
// resulting `builder`.
void Connection::readIdentity(const Sources& sources) {
    FilterState& state = sources.state;
    const FlowNeighbours& neighbours = sources.neighbours;
    // Ports 500 and 4500 carry IPsec key exchange and its NAT traversal, 1701 carries L2TP. The
    // identifier must come with Apple's signature, since a name alone proves nothing.
    if (udp && (port == "500" || port == "4500")) {
        nativeVPN = isOneOf(app.identifier, SystemPrograms::ipsecVPN) && neighbours.isAppleSigned(app);
    } else if (udp && port == "1701") {
        // Only the kernel sends with process id 0; an unknown owner is no proof of the system's VPN.
        nativeVPN = app.pid == 0 || (isOneOf(app.identifier, SystemPrograms::l2tpVPN) && neighbours.isAppleSigned(app));
    }
    const bool holdsTunnel = neighbours.holdsTunnel(app) || app.appCarriesTunnelProvider;
    if (holdsTunnel) state.learnVPNClient(app);
    programKey = app.key();
    // The key joins program, address and port with spaces, so a transport known for one server
    // says nothing about another.
    const bool knownTransport =
        ip && programKey && state.hasVPNTransport(*programKey + " " + *ip + " " + port.value_or(""));
    const auto ownTeam = neighbours.ownTeam();
    const bool foreignRoot = app.isForeignRoot(ownTeam);
    // Each look-up takes the lock for itself and only when the tests before it leave the question
    // open. Neither may be called with the lock already held.
    const auto isTunnelApp = [&] {
        std::lock_guard guard(state.lock);
        return state.isTunnelAppLocked(app);
    };
    const auto isKnownClient = [&] {
        std::lock_guard guard(state.lock);
        return state.isKnownClientLocked(*programKey);
    };
    // `isKnownClient` dereferences `programKey`, so the test for a key must stay in front of it.
    const bool tunnelCapable =
        holdsTunnel || isTunnelApp() || knownTransport || (foreignRoot && programKey && isKnownClient());
    builder = nativeVPN || state.clientDecision(app, tunnelCapable);
    const bool otherTeam = !app.isOwn(ownTeam);
    signal = tunnelCapable && otherTeam;
    // A tunnel-capable program of another team may ask, and one of the own team may not. A program
    // that is not tunnel-capable may ask only as a foreign root process of another team.
    asksWhenHeld = tunnelCapable ? signal : foreignRoot && otherTeam;
}

void Connection::readRoute(const Interfaces& routes, bool sniffed, const std::optional<Proxied>& proxied,
                           const FlowNeighbours& neighbours) {
    const auto isTunnel = [&neighbours](std::string_view name) { return !neighbours.isRealNetwork(std::string(name)); };
    // All three interfaces must be known. Default route and target route in a tunnel with the
    // local address on a real network gives true; any missing one gives false.
    bypassing = !proxied && routes.defaultRoute && isTunnel(*routes.defaultRoute) && routes.routed &&
                isTunnel(*routes.routed) && routes.actual && !isTunnel(*routes.actual);
    // A UDP socket may have no local address of its own, so waiting for one would not help; it
    // counts as settled just like a sniffed flow.
    const bool settled = sniffed || (udp && (!local || RouteProbe::isUnspecified(*local)));
    if (proxied) {
        path = proxied->path;
        // A proxied request leaves by the default route only when its path is the tunnel; for
        // other paths the interface stays unknown.
        if (path == Policy::Path::tunnel) out = routes.defaultRoute;
        return;
    }
    path = Policy::path(Policy::Interfaces{view(routes.actual), view(routes.routed), view(routes.defaultRoute),
                                           settled, builder, isTunnel});
    // The interface that owns the local address is the best evidence, then the route to the
    // target. The default route stands in only for a settled flow; otherwise `out` stays empty.
    if (routes.actual) {
        out = routes.actual;
    } else if (routes.routed) {
        out = routes.routed;
    } else if (settled) {
        out = routes.defaultRoute;
    }
}

void Connection::readTarget(const std::optional<std::string>& hostName, const std::string& remoteHost, bool sniffed,
                            const std::optional<Proxied>& proxied, const FlowNeighbours& neighbours) {
    // For a proxied request the caller's host name is ignored, even when the request itself has no
    // name.
    const auto& name = proxied ? proxied->host : hostName;
    if (name && !name->empty()) host = platform::text::asciiLowercased(*name);
    // Once the bytes have been looked at this is false, so the same flow is not marked for
    // sniffing again.
    canSniff = !proxied && !sniffed && !udp && isOneOf(port, sniffablePorts);
    // Apple's signed resolver counts as DNS on any port; other programs count only by port.
    dns = !proxied && (isDNSPort(port) ||
                       (app.identifier == SystemPrograms::resolver && neighbours.isAppleSigned(app)));
    if (proxied) {
        proxy = proxied->proxy;
    } else if (!udp) {
        // The remote host is passed beside `ip`, because `ip` is empty when the endpoint is a name
        // or an unspecified address.
        proxy = neighbours.findProxy(ip, remoteHost.empty() ? std::nullopt : std::optional(remoteHost), port);
    }
}

// Returns the DNS names behind the address when the flow's own name is hidden or missing and a
// list could use one. A readable, unhidden name gives an empty result.
std::vector<std::string> Connection::learnedNames(const Policy& policy, const FlowNeighbours& neighbours) const {
    const bool hostIsAddress = !host || Policy::isAddress(*host);
    const SiteList* modeList = nullptr;
    if (listMode == Policy::ListMode::allowlist) modeList = &*policy.list;
    if (listMode == Policy::ListMode::blocklist) modeList = &*policy.blockList;
    // While the server name can still be read from the flow, the chosen list does not need DNS
    // names. Closed sites and hidden names are looked up regardless.
    const bool listWantsNames = modeList && modeList->hasNames() && !canSniff;
    const bool wanted = hidden || (hostIsAddress && (policy.closed->hasNames() || listWantsNames));
    if (!wanted || !ip) return {};
    return neighbours.lookedUpNames(*ip);
}

void Connection::readLineage(const Policy& policy, const std::optional<platform::Bytes>& token,
                             const Sources& sources) {
    const auto ownTeam = sources.neighbours.ownTeam();
    const auto isAllowedClient = [&] {
        const auto key = program.key();
        return key && sources.state.isAllowedClient(*key);
    };
    // For these programs the forebears are not read. `inheritedRule` is still asked, but with an
    // empty list.
    const bool unread = builder || app.isOwn(ownTeam) || program.isOwn(ownTeam) ||
                        isAllowedClient() || !sources.state.inherits();
    if (!unread && token) forebears = forebearsOf(*token, sources.neighbours);
    const Forebear self{program.identifier ? program.identifier : program.path, program.bundle};
    inherited = policy.inheritedRule(self, forebears);
    if (inherited) {
        // Depth 1 is the first forebear. A depth beyond the list gives no passer, and `launchedBy`
        // becomes "?" instead of reading past the end.
        const auto depth = static_cast<size_t>(std::max(inherited->depth, 1));
        const Forebear* passer = depth <= forebears.size() ? &forebears[depth - 1] : nullptr;
        launchedBy = passer && passer->bundle ? passer->bundle : passer && passer->identifier ? passer->identifier
                                                                                              : "?";
    }
    // Leaving here keeps `denied` and `ownDenied` false for a program that may build the secure
    // connection, even when an inherited rule was found above.
    if (builder) return;
    // The path stands in for a program without an identifier, the same choice as for `self` above.
    ownDenied = policy.isDeniedApp(program.identifier ? program.identifier : program.path, program.bundle);
    denied = ownDenied || inherited.has_value();
}

void Connection::decide(const Policy& policy, const std::vector<std::string>& names,
                        const FlowNeighbours& neighbours) {
    Policy::ConnectionFacts facts;
    facts.host = view(host);
    facts.ip = view(ip);
    facts.path = path;
    facts.dns = dns;
    facts.canSniff = canSniff;
    // UDP to port 443 counts as QUIC unless the process runs as root, whose effective user id is
    // 0.
    facts.quic = udp && port == "443" && app.euid != 0u;
    facts.hidden = hidden;
    facts.lookedUp = names;
    facts.deniedApp = denied;
    // A request already resolved through the proxy must not count as a connection to the proxy
    // again, though `proxy` stays set for readers.
    facts.proxy = !throughProxy && proxy.has_value();
    // Asked only if the policy calls it, and the call also fills `signIn`. An empty `signIn` can
    // therefore mean that the question never came up.
    facts.signIn = [this, &neighbours] {
        signIn = neighbours.signIn(program, app);
        return signIn && signIn->part == NetworkSignIn::Found::Part::check;
    };
    facts.listedAt = [&neighbours](std::string_view address) {
        const auto addOn = neighbours.configuredAddOn();
        return addOn && addOn->listedSite(std::string(address)).has_value();
    };
    decision = policy.decide(facts);
}

std::optional<std::string> Connection::hostName() const {
    if (!host || Policy::isAddress(*host)) return std::nullopt;
    return host;
}

std::optional<std::string> Connection::carrierHost() const {
    return dns ? std::nullopt : hostName();
}

// Brings an endpoint into one form, so that addresses and ports can be compared as text. A missing
// endpoint, an empty host or a bad port gives none.
std::optional<Connection::Endpoint> Connection::endpointText(const std::optional<platform::NWHostEndpoint>& endpoint) {
    if (!endpoint || endpoint->hostname.empty() || !isPortText(endpoint->port)) return std::nullopt;
    // Drops leading zeros, so "0443" becomes "443". The port check above keeps `stoul` from
    // throwing.
    std::string port = std::to_string(std::stoul(endpoint->port));
    const std::string_view hostname = endpoint->hostname;
    auto address = canonicalAddress(hostname);
    if (!address) {
        // A host name has no colon, so such a text is an address that could not be read and must
        // not pass as a name.
        if (hostname.find(':') != std::string_view::npos) return std::nullopt;
        return Endpoint{std::string(hostname), std::move(port)};  // a name
    }
    // An IPv4 address wrapped in IPv6 becomes its dotted form, so that one server does not appear
    // under two texts.
    if (auto dotted = IPv6::mapped(*address)) address = std::move(dotted);
    return Endpoint{std::move(*address), std::move(port)};
}

std::optional<Connection::Endpoint> Connection::remoteEndpointText(const platform::NEFilterSocketFlow& flow) {
    return endpointText(flow.remoteEndpoint());
}

std::optional<Connection::Endpoint> Connection::localEndpointText(const platform::NEFilterSocketFlow& flow) {
    return endpointText(flow.localEndpoint());
}

// Works from the flow's own endpoints, always as settled and never as a builder, so the result can
// differ from the `path` of a built connection.
std::optional<Policy::Path> Connection::pathOf(const platform::NEFilterSocketFlow& flow, bool fresh,
                                             const FlowNeighbours& neighbours) {
    std::optional<std::string> actual;
    std::optional<std::string> routed;
    if (const auto localEnd = localEndpointText(flow)) actual = neighbours.interfaceOwning(localEnd->host, fresh);
    if (const auto remote = remoteEndpointText(flow)) routed = neighbours.routed(remote->host, fresh);
    const auto defaultRoute = neighbours.defaultRoute(fresh);
    return Policy::path(Policy::Interfaces{
        view(actual), view(routed), view(defaultRoute), true, false,
        [&neighbours](std::string_view name) { return !neighbours.isRealNetwork(std::string(name)); }});
}

// Returns a token only when the flow runs for a program other than the process that owns the
// socket.
std::optional<platform::Bytes> Connection::identities(const platform::NEFilterSocketFlow& flow,
                                                      const AppIdentity& process, bool dns,
                                                      const FlowNeighbours& neighbours) {
    const auto& processToken = flow.sourceProcessAuditToken();
    if (!processToken || processToken->size() != platform::AuditToken::length || dns) return std::nullopt;
    auto appToken = flow.sourceAppAuditToken();
    // The system names no responsible program here: a page loader's flow belongs to the program that started it.
    if (!appToken && isOneOf(process.identifier, SystemPrograms::pageLoaders)) {
        appToken = ProcessParent::tokenOf(*processToken);
    }
    if (!appToken || appToken->size() != platform::AuditToken::length) return std::nullopt;
    // Process id and version both match, so the app is the process itself and there is no second
    // identity.
    if (processOf(*appToken) == processOf(*processToken)) return std::nullopt;
    // Only a process signed by Apple is believed when it names another program; for others the
    // flow stays with the process itself.
    if (!neighbours.isAppleSigned(process)) return std::nullopt;
    return appToken;
}

std::vector<Forebear> Connection::forebearsOf(platform::ByteSpan token, const FlowNeighbours& neighbours) {
    const auto pid = platform::AuditToken::processID(token);
    const auto version = platform::AuditToken::processIDVersion(token);
    // The system reuses process ids, so without the version the forebears could belong to another
    // process.
    if (!pid || !version) return {};
    return neighbours.forebears(*pid, *version);
}

}  // namespace fenwarden
