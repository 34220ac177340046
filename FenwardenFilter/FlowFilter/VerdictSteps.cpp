// The steps every settled flow ends with: booking an allowed flow, a client's
// way to its own server, the decision log, traffic reports, closing a flow
// that must not go into the tunnel, and the hand-over of UDP flows into the
// tunnel to the tunnel guard.

#include <algorithm>
#include <array>
#include <string_view>

#include "FenwardenFilter/FilterBase/FilterAddOn.h"
#include "FenwardenFilter/FlowFilter/FilterProvider.h"
#include "FenwardenFilter/NetworkWatch/CanonicalAddress.h"
#include "FenwardenFilter/ProgramIdentity/SystemPrograms.h"
#include "FenwardenRules/Addresses/IPNetwork.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {
namespace {

using platform::NEFilterDataVerdict;
using platform::NEFilterNewFlowVerdict;
using Reason = Policy::Reason;

// The reasons under which an Always Blocked site may pass unseen by name.
constexpr std::array<Reason, 4> hidingReasons{Reason::listed, Reason::tunnel, Reason::unlisted, Reason::shared};

bool canHideClosedSite(Reason reason) {
    return std::find(hidingReasons.begin(), hidingReasons.end(), reason) != hidingReasons.end();
}

// Tells only whether a text is set: a set but empty text is returned and ends the search, so the
// order of the list decides which one wins.
std::optional<std::string> firstOf(std::initializer_list<const std::optional<std::string>*> texts) {
    for (const auto* text : texts) {
        if (*text) return *text;
    }
    return std::nullopt;
}

// A decimal port from 1 to 65535.
std::optional<uint16_t> nonZeroPort(const std::optional<std::string>& text) {
    // Five characters at most keep the value at 99999 or less, so the sum below cannot overflow.
    // "65536" passes this test and fails the range check at the end; "00443" gives 443.
    if (!text || text->empty() || text->size() > 5) return std::nullopt;
    unsigned value = 0;
    for (const char digit : *text) {
        if (digit < '0' || digit > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(digit - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

}  // namespace

// Counts the flow under its reason and then does what that reason calls for. The count is made at
// once, so a flow booked under the tunnel reason and dropped later has to go through flowDropped,
// which takes one off again.
void FilterProvider::bookAllowed(Reason reason, const Connection& c) {
    state.count(reason, 1);
    if (closedUnseen(reason, c) && state.blocks()) state.noteClosedUnseen(c.programKey);
    if (reason == Reason::shared) {
        // For a hidden flow the add-on gets the address alone, without the host name.
        if (c.ip && addOn) addOn->wentShared(c.hidden ? std::nullopt : c.hostName(), *c.ip);
    } else if (reason == Reason::tunnel || (reason == Reason::transport && defaultRouteInTunnel())) {
        // A transport flow leads to this check only while the default route is in the tunnel; a
        // tunnel flow always does.
        state.checkNativeVPN();
    }
}

// Whether an allowed flow could have reached an Always Blocked site without its name being seen. A
// UDP flow to port 443 counts only if it has no host name and its address has no looked-up names
// either. A UDP flow to another port, say 5000, counts even with a host name, and a TCP flow
// counts only when marked hiddenUnknown.
bool FilterProvider::closedUnseen(Reason reason, const Connection& c) {
    if (!canHideClosedSite(reason)) return false;
    if (c.app.isOwn(flowNeighbours.ownTeam())) return false;
    if (c.dns || c.denied || (c.ip && Policy::isLocal(*c.ip))) return false;
    // With no names among the closed sites there is nothing a flow could hide.
    if (!state.currentPolicy().closed->hasNames()) return false;
    if (c.hiddenUnknown) return true;
    if (c.udp && c.port == "443") {
        if (c.host) return false;
        return !c.ip || flowNeighbours.lookedUpNames(*c.ip).empty();
    }
    return c.udp && c.port;
}

// Grants a client program its way to its own server outside the tunnel. The flow must name its
// program, address and port, the default route must lie outside the tunnel, and the address needs
// a real host route of its own; only then is the user's decision on the program asked for.
bool FilterProvider::clientException(const Connection& c, bool udp) {
    if (c.app.isOwn(flowNeighbours.ownTeam()) || c.app.isApple) return false;
    if (!c.programKey || !c.ip || !c.port) return false;
    if (defaultRouteInTunnel() || !flowNeighbours.hasRealHostRoute(*c.ip)) return false;
    if (state.clientDecision(c.app, true)) {
        // Learned only once the program is accepted, so a refused or undecided program leaves no
        // server route behind.
        state.learnServerRoute(*c.programKey, *c.ip, *c.port, udp);
        return true;
    }
    if (state.blocks()) state.clientState(c.app);  // proposes the program to the user
    return false;
}

// Records the flow in the state and in the decision log and returns whether it may go on. Only the
// blocking state decides that: while the state does not block, even a flow without room for its
// rule gets true, and guarded then lets its verdict stand.
bool FilterProvider::logDecision(const Connection& c, bool noRoom, std::optional<bool> excluded) {
    const bool blocks = state.blocks();
    // An inherited flow brings up its program only when it carries a signal of its own, and a flow
    // refused for lack of room never does.
    if (blocks && c.asksWhenHeld && !c.ownDenied && !noRoom && (!c.inherited || c.signal)) {
        state.clientState(c.app);
    }
    const auto& program = c.program;
    // The program is named by the first of bundle, identifier, path and told identifier that is
    // set. Without an answer from the caller, the excluded mark is taken from the present default
    // route.
    FilterEvent event(platform::Clock::current().now(), c.host, c.ip, c.port,
                      firstOf({&program.bundle, &program.identifier, &program.path, &program.toldIdentifier}),
                      blocks, 1, excluded ? excluded : std::optional(defaultRouteInTunnel()), std::nullopt);
    if (c.bypassing) event.bypassed = true;
    if (c.app.isOwn(flowNeighbours.ownTeam())) event.own = true;
    if (c.listMode) event.listMode = std::string(toString(*c.listMode));
    if (c.denied) {
        event.denied = true;
    } else if (const Policy policy = state.currentPolicy(); !policy.closed->isEmpty()) {
        // Names looked up for the address stand in only when the flow has no host name of its own;
        // otherwise the list stays empty and the host is judged with the address.
        const auto behind = c.host || !c.ip ? std::vector<std::string>() : flowNeighbours.lookedUpNames(*c.ip);
        if (policy.closes(c.host, c.ip, behind)) event.closed = true;
    }
    if (c.inherited && !c.ownDenied) event.launchedBy = c.launchedBy;
    if (blocks) noteSignIn(c);
    if (noRoom) event.noRoom = true;
    if (c.throughProxy && c.proxy) {
        const auto& holder = c.proxy->holder;
        event.viaProxy = std::string(toString(holder.kind));
        if (holder.kind == ProxyWatch::Holder::Kind::program) event.proxyOwner = holder.name;
        // An event that went through a proxy carries neither mark, even though both may have been
        // set further up.
        event.excluded.reset();
        event.bypassed.reset();
    }
    {
        // The state's lock covers only this call. The steps above call the state's own methods, so
        // they stay outside it.
        std::lock_guard guard(state.lock);
        state.rememberLocked(event);
    }
    // The state keeps its own copy; the block log takes this one.
    std::optional<FilterEvent> blocked;
    // The event is moved away here, after the state has stored it, and must not be read
    // afterwards. An allowed flow still gives the log its line, only without an event.
    if (event.blocked) blocked = std::move(event);
    decisionLog->note(std::move(blocked), DecisionLog::Line{blocks, c.host, c.ip, c.port, c.app.identifier, c.out});
    return !blocks;
}

// A blocked captive-network sign-in is remembered, with the sign-in window's
// owner when known, so that the user can be told why the sign-in failed.
void FilterProvider::noteSignIn(const Connection& c) {
    // A window already known on the connection is taken as it is, and the search for an owner
    // below is skipped.
    if (c.signIn && c.signIn->window) {
        state.noteSignInBlocked(c.signIn->window);
        return;
    }
    const auto& identifier = c.program.identifier;
    const bool signInProgram =
        identifier == SystemPrograms::captiveAgent || identifier == SystemPrograms::signInWindow;
    // A matching identifier alone is not enough: the program must also be signed by Apple, or any
    // program could pass for the sign-in by its name. A connection already marked as a sign-in
    // needs neither.
    if (!c.signIn && !(signInProgram && flowNeighbours.isAppleSigned(c.program))) return;
    std::optional<TunnelGuard::Owner> window;
    // Only the sign-in window's own process is looked up. For the captive agent, or without a
    // positive pid, the blocked sign-in is noted with no owner.
    if (identifier == SystemPrograms::signInWindow && c.program.pid && *c.program.pid > 0) {
        window = flowNeighbours.processOwner(*c.program.pid);
    }
    state.noteSignInBlocked(window);
}

// Own processes are never followed, nor is any flow while there is no add-on. For the rest the
// add-on has the last word.
bool FilterProvider::followsFlow(const Connection& c, const platform::NEFilterFlow& flow) {
    if (!addOn || isOwnProcess(c.app)) return false;
    // A possible program of the secure connection that the user has not judged yet is not followed.
    if (c.signal && !c.builder && c.programKey && !state.hasClientDecision(*c.programKey)) return false;
    return addOn->follows(c, flow.identifier());
}

// Only ever switches reports on: for a flow that is not followed the verdict comes back as it was,
// including a report flag set earlier.
template <typename Verdict>
Verdict FilterProvider::withReports(Verdict verdict, const Connection& c, const platform::NEFilterFlow& flow) {
    if (followsFlow(c, flow)) {
        verdict.shouldReport = true;
        verdict.statisticsReportFrequency = platform::NEFilterReportFrequency::high;
    }
    return verdict;
}

// The template's body is in this file, so other files can link only against the two instances
// named here. A further verdict type needs its own line.
template NEFilterNewFlowVerdict FilterProvider::withReports(NEFilterNewFlowVerdict, const Connection&,
                                                            const platform::NEFilterFlow&);
template NEFilterDataVerdict FilterProvider::withReports(NEFilterDataVerdict, const Connection&,
                                                         const platform::NEFilterFlow&);

// Drops a new flow and clears its carrier entries. Unlike flowDropped it leaves the guard, the
// traffic and the counts alone, so it does not undo a booking.
NEFilterNewFlowVerdict FilterProvider::dropIntoTunnel(const Connection& c, const platform::NEFilterFlow& flow) {
    matchCarrier(c, flow);
    return NEFilterNewFlowVerdict::drop();
}

// Takes back what was set up for a flow that ends up refused: its guard entry, its traffic at the
// add-on, one from the tunnel count, and its carrier entries. Call it once for a flow, as each
// call lowers the count again.
void FilterProvider::flowDropped(const platform::NEFilterFlow& flow, const Connection& c) {
    flowNeighbours.removeGuardedFlow(flow.identifier());
    if (addOn) addOn->traffic(flow.identifier(), 0, 0, true);
    state.count(Reason::tunnel, -1);
    matchCarrier(c, flow);
}

// Looks for a carrier for TCP flows with a port only, hence the fixed false where matchCarrier
// passes the flow's own UDP mark.
void FilterProvider::findCarrier(const Connection& c, const platform::NEFilterFlow& flow) {
    if (c.builder || c.udp || !c.port) return;
    state.findCarrier(flow.identifier(), c.ip, c.port, false, c.carrierHost());
}

void FilterProvider::matchCarrier(const Connection& c, const platform::NEFilterFlow& flow) {
    if (c.builder || !c.port) return;
    // Takes the state's into-tunnel lock itself.
    state.forgetCarriers(flow.identifier(), c.ip, c.port, c.udp, c.carrierHost());
}

// Asks the policy again with just the facts given. In any other list mode the answer is false
// without asking, so a false does not mean that the policy refused the flow.
bool FilterProvider::blocklistAllows(const Policy& policy, const std::optional<std::string>& host,
                                     const std::optional<std::string>& ip, std::optional<Policy::Path> path,
                                     bool denied) {
    if (policy.listMode != Policy::ListMode::blocklist) return false;
    Policy::ConnectionFacts facts;
    if (host) facts.host = *host;
    if (ip) facts.ip = *ip;
    facts.path = path;
    facts.deniedApp = denied;
    return policy.decide(facts).verdict == Policy::Decision::Verdict::allow;
}

// This overload and the next make the two instances of guarded that callers use, one for a new
// flow and one for a flow already passing data.
NEFilterNewFlowVerdict FilterProvider::guardedVerdict(NEFilterNewFlowVerdict verdict, Reason reason,
                                                      const Connection& c,
                                                      const std::shared_ptr<platform::NEFilterFlow>& flow,
                                                      const std::function<NEFilterNewFlowVerdict()>& refuse,
                                                      const std::function<NEFilterNewFlowVerdict()>& pause) {
    return guarded(verdict, reason, c, flow, refuse, pause);
}

NEFilterDataVerdict FilterProvider::guardedVerdict(NEFilterDataVerdict verdict, Reason reason, const Connection& c,
                                                   const std::shared_ptr<platform::NEFilterFlow>& flow,
                                                   const std::function<NEFilterDataVerdict()>& refuse,
                                                   const std::function<NEFilterDataVerdict()>& pause) {
    return guarded(verdict, reason, c, flow, refuse, pause);
}

// UDP flows into the tunnel are guarded so that they cannot leak beside it
// when the tunnel goes down.
template <typename Verdict>
Verdict FilterProvider::guarded(Verdict verdict, Reason reason, const Connection& c,
                                const std::shared_ptr<platform::NEFilterFlow>& flow,
                                const std::function<Verdict()>& refuse, const std::function<Verdict()>& pause) {
    // A flow let through because filtering is off is guarded as well if its path is the tunnel.
    // Every other reason leaves the verdict untouched.
    if (reason != Reason::tunnel && !(reason == Reason::off && c.path == Policy::Path::tunnel)) return verdict;
    // The address must be known from here on: sendsIntoTunnelItself and the target below read it
    // without asking again.
    if (!c.udp || !c.ip) return verdict;
    if (c.local && flowNeighbours.interfaceOwning(*c.local, false)) return verdict;  // bound to an interface
    const bool listsClose = state.listsClose();
    // Comes before the next test, so that a program which sends into the tunnel itself, and so
    // needs no guard, is still proposed to the user.
    proposeGuardedProgram(c, listsClose);
    if (sendsIntoTunnelItself(c, *flow)) return verdict;
    verdict.shouldReport = true;  // its closing report releases the guard

    const auto* socketFlow = dynamic_cast<const platform::NEFilterSocketFlow*>(flow.get());
    const auto localEnd = socketFlow ? Connection::localEndpointText(*socketFlow) : std::nullopt;
    // Port 0 means that the system has not given the socket a port yet, so it counts as none.
    const std::optional<std::string> localPort =
        localEnd && localEnd->port != "0" ? std::optional(localEnd->port) : std::nullopt;
    // With local port 50000 the rule names that port, but in blocklist mode, or without a local
    // port, it names the server's address.
    const bool byAddress = !localPort || state.currentPolicy().listMode == Policy::ListMode::blocklist;
    const TunnelGuard::Target target{byAddress ? TunnelGuard::Target::Kind::address : TunnelGuard::Target::Kind::port,
                                     byAddress ? *c.ip : *localPort};
    // The guard receives the verdict with its report flag already set, so the flag must be set
    // before this call.
    switch (flowNeighbours.flowOpened(TunnelGuard::Opening{flow, target, localPort, c.app.pid, verdict, listsClose})) {
        case TunnelGuard::Admission::pass:
            return verdict;
        case TunnelGuard::Admission::hold: {
            log.info("guarding %{private,mask.hash}s", target.text);
            // The rules are refreshed before the flow is paused, so that the held flow's rule is
            // on its way.
            refreshRules(0);
            Verdict paused = pause();
            // The pause is a fresh verdict without the flag set above, and the guard needs the
            // closing report of a held flow too.
            paused.shouldReport = true;
            return paused;
        }
        case TunnelGuard::Admission::refuse:
            log.log("a guarded flow refused: no room for its rule");
            // While the state does not block, the flow goes on unguarded. Otherwise its bookings
            // are taken back before it is refused.
            if (logDecision(c, true, std::nullopt)) return verdict;
            flowDropped(*flow, c);
            return refuse();
    }
    return verdict;
}

// Proposes the program behind a guarded flow to the user, but only while the lists close. A tunnel
// provider that is not Apple's is enough by itself; for other programs holdsTunnel is asked, and
// only outside the sandbox.
void FilterProvider::proposeGuardedProgram(const Connection& c, bool listsClose) {
    if (!listsClose || !c.asksWhenHeld || c.ownDenied || (c.inherited && !c.signal)) return;
    const bool provider = c.app.isTunnelProvider && !c.app.isApple;
    if (provider || (!flowNeighbours.sandboxed() && flowNeighbours.holdsTunnel(c.app))) state.clientState(c.app);
}

// The program itself sends this traffic into the tunnel: it has a UDP socket
// to the same server bound to a tunnel interface's address. Where other
// processes cannot be read, a flow to a named server is taken as such.
bool FilterProvider::sendsIntoTunnelItself(const Connection& c, const platform::NEFilterFlow& flow) {
    if (flowNeighbours.sandboxed()) return remoteName(flow).has_value();
    const auto port = nonZeroPort(c.port);
    // Text that is no address has to stop here: its canonical form would be none, and none equals
    // none in the comparison below.
    if (!c.app.pid || !port || !IPNetwork::fromAddress(*c.ip)) return false;
    const auto sockets = flowNeighbours.sockets(*c.app.pid);
    if (sockets.empty()) return false;
    const auto tunnelAddresses = flowNeighbours.tunnelAddresses();
    const auto remote = canonicalAddress(*c.ip);
    for (const auto& socket : sockets) {
        // Both sides are compared in canonical form, so another spelling of the same server, or
        // one with a zone, still matches.
        if (!socket.udp || socket.remotePort != *port || canonicalAddress(socket.remoteAddress) != remote) continue;
        if (const auto local = canonicalAddress(socket.localAddress); local && tunnelAddresses.contains(*local)) {
            return true;
        }
    }
    return false;
}

}  // namespace fenwarden
