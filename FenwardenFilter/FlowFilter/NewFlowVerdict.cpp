// The verdict on a new socket flow: its own flows, local proxies, programs of
// the secure connection and every other flow each take their branch; a held
// flow is decided again when its program's answer comes.

#include <algorithm>
#include <array>
#include <string_view>

#include "FenwardenFilter/FilterBase/FilterAddOn.h"
#include "FenwardenFilter/FlowFilter/FilterProvider.h"
#include "FenwardenFilter/NetworkWatch/RouteProbe.h"
#include "FenwardenFilter/ProgramIdentity/SystemPrograms.h"
#include "Platform/Processes/AuditToken.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {
namespace {

using platform::NEFilterNewFlowVerdict;
using Reason = Policy::Reason;
using Verdict = Policy::Decision::Verdict;

// Ports are kept and compared as text, so an absent port, or another spelling of the same number,
// matches nothing here.
constexpr std::array<std::string_view, 4> webPorts{"80", "443", "8080", "8443"};
// Seconds for which a carrier counts against an unbound datagram to a web port; `carrierWindow`
// applies to the other flows. The end is exclusive. A carrier recorded 5 seconds ago is too old
// for an unbound datagram to 443, but still counts for a TCP flow to 443.
constexpr double webCarrierWindow = 3;
constexpr double carrierWindow = 10;
// Seconds after the time given by `proxyClientAt` during which client flows are read even when the
// default route is outside the tunnel.
constexpr double proxyClientWindow = 10;

bool isWebPort(const std::optional<std::string>& port) {
    return port && std::find(webPorts.begin(), webPorts.end(), *port) != webPorts.end();
}

// An absent port equals neither text and so is not a DNS port; callers need no check of their own.
bool isDNSPort(const std::optional<std::string>& port) {
    return port == "53" || port == "853";
}

// Ports whose flows ask about system programs (encrypted lookups, the
// system's own VPN). A plain lookup asks only whether it comes from the
// system's resolver, which `namesSystemProgram` leaves to the worker.
constexpr std::array<std::string_view, 4> systemProgramPorts{"853", "500", "4500", "1701"};

// A program without an identifier cannot be matched and answers false, so it alone does not keep a
// flow from being decided at once.
bool namesSystemProgram(const std::optional<std::string>& identifier) {
    if (!identifier) return false;
    const std::string_view name = *identifier;
    return name == SystemPrograms::resolver || name == SystemPrograms::captiveAgent ||
           name == SystemPrograms::signInWindow ||
           std::find(SystemPrograms::pageLoaders.begin(), SystemPrograms::pageLoaders.end(), name) !=
               SystemPrograms::pageLoaders.end();
}

// Inbound data passes unfiltered; the flow waits until this many outbound bytes, or all it sends,
// can be handed to `handleOutboundData`.
NEFilterNewFlowVerdict peekOutbound(size_t bytes) {
    return NEFilterNewFlowVerdict::filterDataVerdict(false, 0, true, bytes);
}

// The question and its answer are read as the lookup goes.
NEFilterNewFlowVerdict readLookup() {
    return NEFilterNewFlowVerdict::filterDataVerdict(true, 4096, true, 1024);
}

using platform::now;

}  // namespace

// The result carries the decision taken from the state at this moment. Later steps therefore
// classify the flow anew, with the name they have read or after an answer, instead of keeping an
// old Connection.
Connection FilterProvider::classify(const platform::NEFilterSocketFlow& flow, const std::optional<std::string>& host,
                                    bool sniffed, bool hidden, const std::optional<Connection::Proxied>& proxied) {
    return Connection(flow, host, sniffed, hidden, proxied, Connection::Sources{state, flowNeighbours});
}

// An identity without a process ID is not taken for this process, so it goes through the ordinary
// checks.
bool FilterProvider::isOwnProcess(const AppIdentity& identity) const {
    return identity.pid && *identity.pid == flowNeighbours.ownPID();
}

// Flows that are not socket flows have no endpoint to judge and are allowed. For the others no
// byte has been read yet, so the name is the one the system gives, and is marked neither sniffed
// nor hidden.
NEFilterNewFlowVerdict FilterProvider::handleNewFlow(const std::shared_ptr<platform::NEFilterFlow>& flow) {
    const auto socketFlow = std::dynamic_pointer_cast<platform::NEFilterSocketFlow>(flow);
    if (!socketFlow) return NEFilterNewFlowVerdict::allow();
    return newFlowVerdict(classify(*socketFlow, socketFlow->remoteHostname(), false, false, std::nullopt), socketFlow);
}

// The order matters: this process's own flows leave first, so that its check of a local proxy is
// noted and not handled as a proxy client's flow.
NEFilterNewFlowVerdict FilterProvider::newFlowVerdict(const Connection& c,
                                                      const std::shared_ptr<platform::NEFilterSocketFlow>& socketFlow) {
    if (isOwnProcess(c.app)) {
        if (c.proxy) flowNeighbours.noteSelfCheckFlow(c.ip, c.port);
        return ownFlow(c, socketFlow);
    }
    if (c.proxy) {
        // No verdict here means the proxy step does not claim the flow, which then goes on to be
        // judged like any other.
        if (auto verdict = startProxyFlow(c, c.proxy->holder, socketFlow)) return *verdict;
    }
    return c.builder ? secureConnectionVerdict(c, socketFlow) : ordinaryVerdict(c, socketFlow);
}

// An empty result means "not decided here", not "allowed". When there is a verdict, it comes from
// the same classification and the same `newFlowVerdict` as in `handleNewFlow`, so the two entries
// must keep passing the same arguments.
std::optional<NEFilterNewFlowVerdict> FilterProvider::handleNewFlowAtOnce(
    const std::shared_ptr<platform::NEFilterFlow>& flow) {
    const auto socketFlow = std::dynamic_pointer_cast<platform::NEFilterSocketFlow>(flow);
    if (!socketFlow || !decidesAtOnce(*socketFlow)) return std::nullopt;
    const Connection c = classify(*socketFlow, socketFlow->remoteHostname(), false, false, std::nullopt);
    // Programs of the secure connection, programs that may be proposed as
    // one, and datagrams into the tunnel are decided with looks at processes
    // and their sockets.
    if (c.builder || c.asksWhenHeld || (c.udp && c.path == Policy::Path::tunnel)) return std::nullopt;
    if (c.port == "53" && flowNeighbours.isTunnelApp(c.app)) return std::nullopt;  // its lookups propose it
    return newFlowVerdict(c, socketFlow);
}

// The port is tested first because it needs no look at the program. A flow without a readable
// remote endpoint skips that test and depends on its program alone.
bool FilterProvider::decidesAtOnce(const platform::NEFilterSocketFlow& flow) {
    const auto remote = Connection::remoteEndpointText(flow);
    if (remote && std::find(systemProgramPorts.begin(), systemProgramPorts.end(), remote->port) !=
                      systemProgramPorts.end()) {
        return false;
    }
    return programKnownAtOnce(flow);
}

// True when all that classification needs about the program is already remembered: its identity,
// whether it holds a tunnel and, if decisions are inherited, its forebears. Each item not yet
// known sends the flow back with false.
bool FilterProvider::programKnownAtOnce(const platform::NEFilterSocketFlow& flow) {
    const auto& processToken = flow.sourceProcessAuditToken();
    const auto& appToken = flow.sourceAppAuditToken();
    // Two different tokens mean that one process acts for another program; the checks below look
    // at a single token and would miss the second.
    if (processToken && appToken && *processToken != *appToken) return false;
    const auto& token = processToken ? processToken : appToken;
    if (!token || token->size() != platform::AuditToken::length) return true;  // no program to read
    const auto identity = flowNeighbours.identityAtOnce(*token);
    if (!identity || !flowNeighbours.tunnelHoldingKnown(*identity) || namesSystemProgram(identity->identifier)) {
        return false;
    }
    if (!state.inherits()) return true;
    // The process ID is paired with its version because the system reuses process IDs; the number
    // alone could fetch the forebears of an earlier process.
    const auto pid = platform::AuditToken::processID(*token);
    const auto version = platform::AuditToken::processIDVersion(*token);
    return pid && version && flowNeighbours.rememberedForebears(*pid, *version).has_value();
}

// --- Programs of the secure connection.

NEFilterNewFlowVerdict FilterProvider::secureConnectionVerdict(
    const Connection& c, const std::shared_ptr<platform::NEFilterSocketFlow>& flow) {
    // Read once and handed down, so that every step of this verdict works with the same answer
    // about the default route.
    const bool tunnelDefault = defaultRouteInTunnel();
    if (tunnelDefault) state.checkNativeVPN();
    // An Apple program gets no client key, so nothing is learned or looked up under its name.
    const std::optional<std::string> client = c.app.isApple ? std::nullopt : c.programKey;
    const bool capable =
        c.app.isForeignRoot(flowNeighbours.ownTeam()) || flowNeighbours.holdsTunnel(c.app);
    // A datagram flow in the tunnel whose socket has no local address, or an unspecified one, from
    // a program able to run a tunnel. Its path may not be the one it finally takes, so it is also
    // compared with carriers; other tunnel flows go straight to `watchedVerdict`.
    const bool unbound = c.udp && c.path == Policy::Path::tunnel && capable &&
                         (!c.local || RouteProbe::isUnspecified(*c.local));
    if (c.path == Policy::Path::tunnel && !unbound) {
        return watchedVerdict(c, *flow, Reason::tunnel, tunnelDefault, capable);
    }
    if (!c.nativeVPN && c.ip && c.port) {
        if (auto carried = carrierVerdict(c, *flow, client, capable, unbound && isWebPort(c.port))) return *carried;
    }
    // An unbound datagram flow that matched no carrier arrives here too, and is still counted
    // under the tunnel.
    const Reason reason = c.path == Policy::Path::tunnel ? Reason::tunnel : Reason::transport;
    if (c.udp && c.path != Policy::Path::tunnel && !c.nativeVPN && c.ip && c.port) {
        // A relay through a local proxy sends others' datagrams; they are not the client's transport.
        const bool relayed =
            flowNeighbours.udpRelayActive(tunnelDefault, now()) && !flowNeighbours.hasRealHostRoute(*c.ip);
        if (!relayed) state.learnUDPEndpoint(client, *c.ip, *c.port);
    }
    return watchedVerdict(c, *flow, reason, tunnelDefault, capable);
}

// Asks whether this client flow is the outer half of a connection that an application just sent
// into the tunnel, found by equal address, port and protocol. An empty result means no such link,
// and the caller goes on.
std::optional<NEFilterNewFlowVerdict> FilterProvider::carrierVerdict(const Connection& c,
                                                                     const platform::NEFilterSocketFlow& flow,
                                                                     const std::optional<std::string>& client,
                                                                     bool capable, bool webPort) {
    const auto carrier = state.lastCarrier(*c.ip, *c.port, c.udp);
    if (!carrier || now().secondsSince(carrier->at) >= (webPort ? webCarrierWindow : carrierWindow)) {
        return std::nullopt;
    }
    // The lock covers just this lookup, as the `Locked` call requires, and is released before the
    // calls below. The key is program, address and port joined by single spaces, the form
    // `learningData` also builds.
    const bool ownTransport = [&] {
        std::lock_guard guard(state.lock);
        return state.isVPNTransportLocked(client.value_or("") + " " + *c.ip + " " + *c.port, c.udp);
    }();
    if (ownTransport || (webPort && state.hasClientEndpoint(client, *c.ip))) return std::nullopt;

    state.count(Reason::transport, 1);
    // Peeking delays the flow, so the hello is read only when route checks, the add-on or a
    // waiting carrier has a use for it.
    const bool helloWanted = state.currentPolicy().checksRoutes || (addOn && addOn->watchesSites()) ||
                             state.awaitsHello(*c.ip, *c.port, false, now());
    if (c.canSniff && helloWanted) {
        const CarriedFlow carried{*carrier, client, capable, *c.ip, *c.port};
        // The entry must be in the table before the peek verdict is returned: `handleOutboundData`
        // finds it by the flow's identifier and passes the bytes to `carriedData`, which gives the
        // final verdict.
        std::lock_guard guard(carriedLock);
        carriedFlows.insert(carried, flow.identifier(), uptime());
        return peekOutbound(4096);
    }
    auto paired = state.pairHello(c.hostName(), c.ip, c.port, c.udp, std::nullopt, now());
    // Without a pairing, the carrier is known merely by address, port and protocol. Its flow is
    // cleared so that this match does not point at one particular application flow.
    FilterState::Carrier found = paired ? *paired : *carrier;
    if (!paired) found.flow.reset();
    noteCarried(*c.ip, *c.port, c.udp, {}, &found);
    return carriedVerdict(c, found, c.udp && c.port == "443") ? NEFilterNewFlowVerdict::allow()
                                                              : NEFilterNewFlowVerdict::drop();
}

// No path here drops the flow; the method counts it and chooses between letting it go and reading
// its first bytes.
NEFilterNewFlowVerdict FilterProvider::watchedVerdict(const Connection& c, const platform::NEFilterSocketFlow& flow,
                                                      Reason reason, bool tunnelDefault, bool capable) {
    state.count(reason, 1);
    const auto clientAt = c.canSniff && addOn && addOn->extendedRules() ? flowNeighbours.proxyClientAt()
                                                                        : std::nullopt;
    const bool proxyClient = clientAt && now().secondsSince(*clientAt) < proxyClientWindow;
    // Just TCP flows of programs other than Apple's are read, and just while the default route is
    // in the tunnel or a proxy client was noted less than 10 seconds ago.
    const bool watched = !c.udp && !c.app.isApple && (tunnelDefault || proxyClient);
    if (!watched || !c.programKey || !c.ip || !c.port) return NEFilterNewFlowVerdict::allow();
    // No name can be read from this flow, so a capable program's endpoint is learned from address
    // and port at once, without a peek.
    if (c.path == Policy::Path::transport && !c.canSniff) {
        if (capable) state.learnTCPEndpoint(*c.programKey, *c.ip, *c.port);
        return NEFilterNewFlowVerdict::allow();
    }
    if (c.path != Policy::Path::transport && c.local && flowNeighbours.interfaceOwning(*c.local, false)) {
        return NEFilterNewFlowVerdict::allow();  // bound to an interface
    }
    if (!capable && !c.canSniff) return NEFilterNewFlowVerdict::allow();
    {
        std::lock_guard guard(learningLock);
        // The last field tells `learningData` whether the endpoint may be learned. A flow watched
        // merely because of a proxy client has false there: its name is compared with carriers,
        // but it teaches no endpoint.
        learning.insert(Learning{*c.programKey, *c.ip, *c.port, tunnelDefault && capable}, flow.identifier(),
                        uptime());
    }
    // One byte is enough to be called when the flow first sends; 4096 leaves room for a hello or a
    // request head with the name.
    return peekOutbound(c.canSniff ? 4096 : 1);
}

// --- Every other flow.

bool FilterProvider::hasCarrierTarget(const Connection& c) {
    // A local address rules the flow out even if it has a name. With no address, a carrier host is
    // needed: port 443 and a host passes, port 443 with neither fails.
    return (!c.ip || !Policy::isLocal(*c.ip)) && c.port && !isDNSPort(c.port) && (c.carrierHost() || c.ip);
}

// Called at a flow's start without a hello, and from its first bytes with `helloRead` set. Both
// calls pass the same flow identifier.
void FilterProvider::recordCarrier(const Connection& c, const platform::NEFilterFlow& flow,
                                  const std::optional<platform::Bytes>& hello, bool helloRead) {
    state.recordCarrier(c.ip, c.port, c.udp, c.program, c.carrierHost(), hello, helloRead, flow.identifier(), now(),
                        c.forebears, c.launchedBy, false);
}

NEFilterNewFlowVerdict FilterProvider::ordinaryVerdict(const Connection& c,
                                                       const std::shared_ptr<platform::NEFilterSocketFlow>& flow) {
    const bool closing = c.decision.verdict == Verdict::block || c.decision.verdict == Verdict::refuse;
    // A flow about to be closed carries nothing into the tunnel and is not recorded. With blocking
    // off, a denied flow still leaves, so it is recorded like an allowed one.
    if (hasCarrierTarget(c) && !(closing && state.blocks()) && goesThroughTunnel(c)) recordCarrier(c, *flow);
    if (addOn && c.ip && addOn->readsAnswers()) {
        const auto name = remoteName(*flow);
        if (name && !flowNeighbours.isSystemResolver(*flow)) addOn->named(*name, *c.ip);
    }
    // Lookups come before the switch because, while lookups are checked, the question inside
    // decides and not the flow's own verdict.
    if (auto verdict = lookupVerdict(c, *flow)) return *verdict;
    switch (c.decision.verdict) {
        case Verdict::refuse: return refusedVerdict(c);
        case Verdict::wait: return peekVerdict(c, flow);
        case Verdict::block: return blockedVerdict(c, flow);
        case Verdict::allow: return allowedVerdict(c, c.decision.reason, flow);
    }
    // Reached just by a value outside the enumeration; such a flow is dropped.
    return NEFilterNewFlowVerdict::drop();
}

std::optional<NEFilterNewFlowVerdict> FilterProvider::lookupVerdict(const Connection& c,
                                                                    const platform::NEFilterSocketFlow& flow) {
    // Only a flow to port 53 can be a lookup; the policy is read for those alone.
    if (c.port != "53" || !flowNeighbours.isLookup(flow, state.currentPolicy())) return std::nullopt;
    if (state.checksLookups()) {
        // The program that asks is judged here, which need not be the one that `c` describes.
        const AppIdentity asker = flowNeighbours.asker(flow);
        if (isOwnProcess(asker)) return NEFilterNewFlowVerdict::allow();
        const bool builds = state.clientDecision(asker, flowNeighbours.isTunnelApp(asker));
        const auto free = state.currentPolicy().freeLookup(c.path, builds);
        // The question goes unread only for a lookup that is freely allowed for a reason other
        // than the tunnel; an absent, denying or tunnel answer leads to reading it.
        if (!free || free->verdict != Verdict::allow || free->reason == Reason::tunnel) return readLookup();
        state.count(free->reason, 1);
        return NEFilterNewFlowVerdict::allow();
    }
    if (c.decision.verdict != Verdict::allow) return std::nullopt;
    if (c.decision.reason == Reason::tunnel && !(addOn && addOn->readsAnswers())) return std::nullopt;
    // Returning from here skips `allowedVerdict`, so the flow is booked now.
    bookAllowed(c.decision.reason, c);
    return withReports(readLookup(), c, flow);
}

bool FilterProvider::refusalPasses(const Connection& c) {
    return clientException(c, true) || !state.blocks();
}

NEFilterNewFlowVerdict FilterProvider::refusedVerdict(const Connection& c) {
    return refusalPasses(c) ? NEFilterNewFlowVerdict::allow() : NEFilterNewFlowVerdict::drop();
}

// A program's own denial is not lifted by the client exception, and an inherited block is lifted
// only with a signal. `holdUntilAnswered` refuses to hold on the same two conditions; keep them in
// step.
bool FilterProvider::blockPassesAsClient(const Connection& c) {
    return !c.ownDenied && (!c.inherited || c.signal) && clientException(c, c.udp);
}

NEFilterNewFlowVerdict FilterProvider::blockedVerdict(const Connection& c,
                                                      const std::shared_ptr<platform::NEFilterSocketFlow>& flow) {
    if (blockPassesAsClient(c)) return NEFilterNewFlowVerdict::allow();
    // The host and the route are captured before the pause, since the route may have changed by
    // the time the answer comes.
    const NewFlowResume context{flow, flow->remoteHostname(), defaultRouteInTunnel()};
    if (holdUntilAnswered(c, context, &FilterProvider::resumeNewFlow)) return NEFilterNewFlowVerdict::pause();
    // `logDecision` has the last word: when it answers true, the flow passes despite the block.
    return logDecision(c, false, std::nullopt) ? NEFilterNewFlowVerdict::allow() : NEFilterNewFlowVerdict::drop();
}

// The checks that may close the flow or put it off run before `bookAllowed`, so a flow sent to a
// peek is booked later, by `allowedData`, and not twice.
NEFilterNewFlowVerdict FilterProvider::allowedVerdict(const Connection& c, Reason reason,
                                                      const std::shared_ptr<platform::NEFilterSocketFlow>& flow) {
    if (closesSentPast(c, remoteName(*flow))) return dropIntoTunnel(c, *flow);
    if (routeJustMade(c)) return peekVerdict(c, flow);
    if (auto verdict = siteVerdict(c, reason, flow, false)) return *verdict;
    bookAllowed(reason, c);
    if (reason == Reason::off) {
        if (auto verdict = watchPausedFlow(c, flow)) return withReports(*verdict, c, *flow);
    }
    const auto verdict =
        withReports(startNaming(c, *flow) ? peekOutbound(4096) : NEFilterNewFlowVerdict::allow(), c, *flow);
    // `guardedVerdict` also serves data verdicts, so each caller hands in the drop and pause of
    // its own verdict type.
    return guardedVerdict(verdict, reason, c, flow, [] { return NEFilterNewFlowVerdict::drop(); },
                          [] { return NEFilterNewFlowVerdict::pause(); });
}

NEFilterNewFlowVerdict FilterProvider::peekVerdict(const Connection& c,
                                                   const std::shared_ptr<platform::NEFilterSocketFlow>& flow) {
    // The start time is taken out again by `takeStart` once the first bytes are named.
    if (c.canSniff && addOn && addOn->watchesSites()) markStart(flow->identifier());
    findCarrier(c, *flow);
    return peekOutbound(c.canSniff ? 4096 : 1);
}

// --- A held flow, decided again.

void FilterProvider::resumeNewFlow(const NewFlowResume& context) {
    const Connection c = classify(*context.flow, context.host, false, false, std::nullopt);
    // Nothing of this flow has been read yet, so it can still be peeked; `resumedVerdict` would
    // treat the wait as a block.
    if (c.decision.verdict == Verdict::wait) {
        resumeFlow(context.flow, peekVerdict(c, context.flow));
        return;
    }
    bool keptByGuard = false;
    const auto verdict = resumedVerdict<NEFilterNewFlowVerdict>(c, context, keptByGuard);
    // A flow the guard has paused again stays paused and must not be resumed with the verdict at
    // hand.
    if (!keptByGuard) resumeFlow(context.flow, verdict);
}

// Decides a formerly paused flow for both stages, before and after its bytes were read; `Answer`
// supplies the matching allow, drop and pause.
template <typename Answer>
Answer FilterProvider::resumedVerdict(const Connection& c, const NewFlowResume& context, bool& keptByGuard) {
    const auto& flow = context.flow;
    switch (c.decision.verdict) {
        case Verdict::refuse: return refusalPasses(c) ? Answer::allow() : Answer::drop();
        case Verdict::wait:
        case Verdict::block:
            // Held once already: a second denial is decided at once.
            if (blockPassesAsClient(c)) return Answer::allow();
            // Logged with the default route as it was when the flow was held, not as it is now.
            return logDecision(c, false, context.tunnelDefault) ? Answer::allow() : Answer::drop();
        case Verdict::allow: break;
    }
    recordOrMatchCarrier(c, *flow, std::nullopt, false);
    bookAllowed(c.decision.reason, c);
    return guardedVerdict(withReports(Answer::allow(), c, *flow), c.decision.reason, c, flow,
                          [] { return Answer::drop(); },
                          [&keptByGuard] {
                              keptByGuard = true;
                              return Answer::pause();
                          });
}

// The body is visible in this file alone, and `resumeNamedFlow` uses the data form from another
// one. Without these two lines the program would not link.
template NEFilterNewFlowVerdict FilterProvider::resumedVerdict(const Connection&, const NewFlowResume&, bool&);
template platform::NEFilterDataVerdict FilterProvider::resumedVerdict(const Connection&, const NewFlowResume&, bool&);

// A flow that is closed or stays out of the tunnel cannot carry anything itself, so it is matched
// with a carrier instead of being recorded as one. Flows of the secure connection's own programs
// are left out.
void FilterProvider::recordOrMatchCarrier(const Connection& c, const platform::NEFilterFlow& flow,
                                          const std::optional<platform::Bytes>& hello, bool helloRead) {
    if (c.builder || !hasCarrierTarget(c)) return;
    const bool closing = c.decision.verdict == Verdict::block || c.decision.verdict == Verdict::refuse;
    if ((closing && state.blocks()) || !goesThroughTunnel(c)) {
        matchCarrier(c, flow);
        return;
    }
    recordCarrier(c, flow, hello, helloRead);
}

}  // namespace fenwarden
