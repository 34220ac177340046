// The outbound bytes of watched flows: each goes to the step of the table
// that watches it; flows peeked only for their server's name are named from
// their first bytes and decided again under that name.

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "FenwardenFilter/FilterBase/FilterAddOn.h"
#include "FenwardenFilter/FlowFilter/FilterProvider.h"
#include "FenwardenFilter/FlowFilter/FlowBytes.h"
#include "Platform/Text/Text.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {
namespace {

using platform::NEFilterDataVerdict;
using Verdict = Policy::Decision::Verdict;

// The ports on which a client's own flows are read for their server's name.
constexpr std::array<std::string_view, 4> namedClientPorts{"80", "443", "8080", "8443"};

using platform::now;

// Removes the flow's entry and answers its value, in one hold of the lock.
template <typename Value>
std::optional<Value> takeOut(FlowTable<Value>& table, platform::CheckedMutex& lock, const platform::UUID& id) {
    // The entry is gone once this returns, so two calls for one flow cannot both act on it. A
    // handler that needs more bytes must put it back before it peeks again.
    std::lock_guard guard(lock);
    const auto found = table.entries.find(id);
    if (found == table.entries.end()) return std::nullopt;
    Value value = std::move(found->second.value);
    table.entries.erase(found);
    return value;
}

// Answers a copy and leaves the entry in place. A reference would outlive the lock, and another
// thread could erase the entry under it.
template <typename Value>
std::optional<Value> lookUp(FlowTable<Value>& table, platform::CheckedMutex& lock, const platform::UUID& id) {
    std::lock_guard guard(lock);
    const auto found = table.entries.find(id);
    if (found == table.entries.end()) return std::nullopt;
    return found->second.value;
}

template <typename Value>
bool holds(FlowTable<Value>& table, platform::CheckedMutex& lock, const platform::UUID& id) {
    // The answer describes the moment of the lock; the entry may be gone by the time the caller
    // uses it.
    std::lock_guard guard(lock);
    return table.entries.contains(id);
}

// Enters the value again with the uptime passed in, not with that of its first insertion.
template <typename Value>
void putBack(FlowTable<Value>& table, platform::CheckedMutex& lock, Value value, const platform::UUID& id,
             double uptime) {
    std::lock_guard guard(lock);
    table.insert(std::move(value), id, uptime);
}

template <typename Value>
void remove(FlowTable<Value>& table, platform::CheckedMutex& lock, const platform::UUID& id) {
    std::lock_guard guard(lock);
    // Erasing an identifier that is not in the table does nothing, so callers need not ask first.
    table.entries.erase(id);
}

// For carriers matched by name or address but not paired with one particular flow: the rest of the
// record stays usable, while the link to a flow is cleared.
FilterState::Carrier withoutFlow(FilterState::Carrier carrier) {
    carrier.flow.reset();
    return carrier;
}

// An absent name stays absent and does not become an empty one.
std::optional<std::string> lowered(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    return platform::text::asciiLowercased(*name);
}

}  // namespace

// The first table that knows the flow decides, so the order of these tests is part of the
// behaviour. Most handlers get their entry taken out and own it from then on; site, paused and
// carried flows are looked up and stay in their tables.
NEFilterDataVerdict FilterProvider::handleOutboundData(const std::shared_ptr<platform::NEFilterFlow>& flow,
                                                       uint64_t readBytesStartOffset, platform::ByteSpan readBytes) {
    const auto socketFlow = std::dynamic_pointer_cast<platform::NEFilterSocketFlow>(flow);
    if (!socketFlow) return NEFilterDataVerdict::allow();
    const uint64_t offset = readBytesStartOffset;
    const auto& id = flow->identifier();
    if (const auto kept = lookUp(siteFlows, siteFlowLock, id)) return keptFlowData(*kept, flow, offset, readBytes);
    if (const auto paused = lookUp(pausedFlows, pausedFlowLock, id)) {
        return pausedFlowData(paused->host, paused->sent, socketFlow, offset, paused->at, readBytes);
    }
    if (state.takeOwnProbeFlow(id)) return ownFlowData(socketFlow, readBytes);
    if (const auto entry = takeOut(proxyFlows, proxyLock, id)) return proxyRequestData(*entry, socketFlow, readBytes);
    if (const auto entry = takeOut(proxyNext, proxyLock, id)) return proxyNextData(*entry, socketFlow, readBytes);
    if (const auto entry = takeOut(proxyFollow, proxyLock, id)) return proxyFollowData(*entry, socketFlow, readBytes);
    if (takeOut(naming, namingLock, id)) return namingData(*socketFlow, readBytes);
    if (const auto entry = takeOut(learning, learningLock, id)) return learningData(*entry, *socketFlow, readBytes);
    if (const auto entry = takeOut(verifying, verifyLock, id)) return pendingData(*entry, socketFlow, offset, readBytes);
    if (const auto entry = takeOut(quicNaming, quicLock, id)) return nameQUIC(*entry, socketFlow, readBytes, offset);
    // The entry stays in the table while `carriedData` asks for more bytes; it takes the entry out
    // itself once it can decide.
    if (lookUp(carriedFlows, carriedLock, id)) return carriedData(*socketFlow, readBytes);
    // The result is used without a check, so `lookupData` must give a verdict whenever it is
    // called with `Reading::any`.
    if (isLookupFlow(*socketFlow)) return *lookupData(*socketFlow, readBytes, Reading::any);
    // No table knows this flow: it was peeked for its server's name alone.
    return namedFlowVerdict(socketFlow, offset, readBytes);
}

// Answers just for lookups that no table watches. An empty result, here or from `lookupData`
// reading with `Reading::memory`, means the flow is not decided at this point.
std::optional<NEFilterDataVerdict> FilterProvider::handleOutboundDataAtOnce(
    const std::shared_ptr<platform::NEFilterFlow>& flow, uint64_t, platform::ByteSpan readBytes) {
    const auto* socketFlow = dynamic_cast<const platform::NEFilterSocketFlow*>(flow.get());
    // This process's own flows are left out with `readsLookupAtOnce`, and with them its probes.
    if (!socketFlow || !readsLookupAtOnce(*socketFlow) || watchedOutbound(flow->identifier())) return std::nullopt;
    return lookupData(*socketFlow, readBytes, Reading::memory);
}

// Must name every table that `handleOutboundData` consults, or a watched flow to a resolver could
// be read here as a plain lookup. The locks are taken one after another and not nested, so the
// result is no snapshot of all tables at one moment.
bool FilterProvider::watchedOutbound(const platform::UUID& id) {
    return holds(siteFlows, siteFlowLock, id) || holds(pausedFlows, pausedFlowLock, id) ||
           holds(proxyFlows, proxyLock, id) || holds(proxyNext, proxyLock, id) || holds(proxyFollow, proxyLock, id) ||
           holds(naming, namingLock, id) || holds(learning, learningLock, id) || holds(verifying, verifyLock, id) ||
           holds(quicNaming, quicLock, id) || holds(carriedFlows, carriedLock, id);
}

// The flow will send nothing more, so its entry is cleared from every table, whichever holds it. A
// new table of watched flows needs its line here, or entries of finished flows would linger.
NEFilterDataVerdict FilterProvider::handleOutboundDataComplete(const std::shared_ptr<platform::NEFilterFlow>& flow) {
    const auto& id = flow->identifier();
    remove(learning, learningLock, id);
    remove(naming, namingLock, id);
    remove(carriedFlows, carriedLock, id);
    remove(verifying, verifyLock, id);
    remove(quicNaming, quicLock, id);
    remove(siteFlows, siteFlowLock, id);
    remove(pausedFlows, pausedFlowLock, id);
    {
        std::lock_guard guard(startedLock);
        started.erase(id);
    }
    state.removeOwnProbeFlow(id);
    {
        // The three proxy tables share one lock, so they are cleared in a single hold.
        std::lock_guard guard(proxyLock);
        proxyFlows.entries.erase(id);
        proxyNext.entries.erase(id);
        proxyFollow.entries.erase(id);
    }
    return NEFilterDataVerdict::allow();
}

// --- The add-on asked for the flow's name.

NEFilterDataVerdict FilterProvider::namingData(const platform::NEFilterSocketFlow& flow, platform::ByteSpan bytes) {
    if (const auto name = HostSniffer::host(bytes)) {
        // A hello that hides its real name shows just a substitute, which would give the add-on a
        // wrong name for this address.
        if (HostSniffer::hidesName(bytes) || !addOn) return NEFilterDataVerdict::allow();
        const auto remote = Connection::remoteEndpointText(flow);
        // The add-on links names with addresses, so a remote endpoint given as a host name is of
        // no use.
        if (remote && Policy::isAddress(remote->host)) addOn->named(*name, remote->host);
        return NEFilterDataVerdict::allow();
    }
    if (!flowbytes::needsMore(bytes)) return NEFilterDataVerdict::allow();
    // `handleOutboundData` has already taken the entry out; without it the next bytes would go to
    // `namedFlowVerdict` instead of coming back here.
    putBack(naming, namingLock, {}, flow.identifier(), uptime());
    return flowbytes::repeek();
}

// --- A client's flow, paired with the connections applications sent into the tunnel.

std::optional<std::string> FilterProvider::localInterface(const platform::NEFilterSocketFlow& flow) {
    // Empty when the local end is unknown or not an address, or when no interface is found for it.
    // The callers treat that differently: `learningData` stops, `carriedData` goes on.
    const auto local = Connection::localEndpointText(flow);
    if (!local || !Policy::isAddress(local->host)) return std::nullopt;
    return flowNeighbours.interfaceOwning(local->host, false);
}

NEFilterDataVerdict FilterProvider::learningData(const Learning& entry, const platform::NEFilterSocketFlow& flow,
                                                 platform::ByteSpan bytes) {
    std::optional<std::string> name;
    // On other ports no name is looked for and no further bytes are awaited, so such a flow goes
    // on to be learned by its address and port.
    if (std::find(namedClientPorts.begin(), namedClientPorts.end(), entry.port) != namedClientPorts.end()) {
        name = HostSniffer::host(bytes);
        if (!name && flowbytes::needsMore(bytes)) {
            putBack(learning, learningLock, entry, flow.identifier(), uptime());
            return flowbytes::repeek();
        }
    }
    // A flow that does not leave through a real network teaches nothing.
    const auto interface = localInterface(flow);
    if (!interface || !flowNeighbours.isRealNetwork(*interface)) return NEFilterDataVerdict::allow();
    const auto hello = flowbytes::helloRandom(bytes);
    // Run just where no carrier was found, so that an application's server reached through the
    // client is not learned as the client's own endpoint.
    const auto learn = [&] {
        if (entry.learns) state.learnTCPEndpoint(entry.program, entry.ip, entry.port);
    };
    if (!name) {
        learn();
        return NEFilterDataVerdict::allow();
    }
    const std::string host = platform::text::asciiLowercased(*name);
    const platform::Date at = now();
    if (hello) {
        // The same hello was seen going into the tunnel, which ties this flow to that carrier
        // directly; name and address need no comparison, and the carrier's host is used.
        if (const auto carrier = state.carrierForHello(*hello, at)) {
            return carriedClientVerdict(flow, bytes, host, *carrier, true, entry.ip, entry.port);
        }
    }
    const bool transport = [&] {
        std::lock_guard guard(state.lock);
        return state.isVPNTransportLocked(entry.program + " " + entry.ip + " " + entry.port, false);
    }();
    // Towards a known transport endpoint of this program, a carrier must fit the address and port
    // as well as the name. Elsewhere the name alone is enough, since the client may reach the same
    // site at another address.
    const auto byName = transport ? state.carrierForTCP(host, entry.ip, entry.port, hello, at)
                                  : state.carrierForTCP(host, std::nullopt, std::nullopt, hello, at);
    // No application sent this name into the tunnel, so it is noted as the client's own, which
    // later lets the test below tell a chance match from a carried site.
    if (!byName) {
        state.noteClientOwnName(entry.ip, entry.port, host, at);
        learn();
        return NEFilterDataVerdict::allow();
    }
    const auto learned = flowNeighbours.lookedUpNames(entry.ip);
    // The address counts as the carrier's server if the name was looked up to it, or if the
    // carrier's key is this address and port: for port 443, the text "tcp", the address and "443",
    // joined by spaces.
    const bool sameServer = std::find(learned.begin(), learned.end(), host) != learned.end() ||
                            byName->key == "tcp " + entry.ip + " " + entry.port;
    // A name the client already used for itself excuses the flow only if the address does not also
    // point to the application's server.
    if (!sameServer && state.isClientOwnName(entry.ip, entry.port, host, at)) return NEFilterDataVerdict::allow();
    const auto paired = state.pairHello(host, entry.ip, entry.port, false, hello, at);
    return carriedClientVerdict(flow, bytes, host, paired ? *paired : withoutFlow(*byName), false, entry.ip,
                                entry.port);
}

NEFilterDataVerdict FilterProvider::carriedData(const platform::NEFilterSocketFlow& flow, platform::ByteSpan bytes) {
    const auto sniffed = HostSniffer::host(bytes);
    // Nothing has been taken out yet, so peeking again needs no `putBack`.
    if (!sniffed && flowbytes::needsMore(bytes)) return flowbytes::repeek();
    const auto entry = takeOut(carriedFlows, carriedLock, flow.identifier());
    if (!entry) return NEFilterDataVerdict::allow();  // completed meanwhile
    const auto remote = Connection::remoteEndpointText(flow);
    // The endpoint the flow reports now is preferred; the one stored at its start is the fallback.
    const std::string ip = remote ? remote->host : entry->ip;
    const std::string port = remote ? remote->port : entry->port;
    const auto interface = localInterface(flow);
    // The client's flow itself goes into a tunnel.
    if (interface && !flowNeighbours.isRealNetwork(*interface)) return NEFilterDataVerdict::allow();
    const auto hello = flowbytes::helloRandom(bytes);
    // A sniffed name is lowercased here; a name from the system is passed on as it is given.
    const auto name = sniffed ? lowered(sniffed) : flow.remoteHostname();
    const platform::Date at = now();
    if (hello) {
        // An equal hello settles the match first. The weaker tests below compare name, address and
        // port, and could pick another connection to the same server.
        if (const auto carrier = state.carrierForHello(*hello, at)) {
            return carriedClientVerdict(flow, bytes, name, *carrier, true, ip, port);
        }
        if (state.isUncarriedHello(name, ip, port, *hello, entry->found, at)) {
            // A hello found to be the client's own makes this its endpoint. It is learned just
            // when the interface is known, which after the test above means a real network.
            if (interface && entry->learns && entry->client) state.learnTCPEndpoint(*entry->client, ip, port);
            return NEFilterDataVerdict::allow();
        }
    }
    const auto paired = state.pairHello(name, ip, port, false, hello, at);
    // The carrier found at the flow's start still stands when no pairing succeeds, but without its
    // link to one flow.
    return carriedClientVerdict(flow, bytes, name, paired ? *paired : withoutFlow(entry->found), false, ip, port);
}

NEFilterDataVerdict FilterProvider::carriedClientVerdict(const platform::NEFilterSocketFlow& flow,
                                                         platform::ByteSpan bytes,
                                                         const std::optional<std::string>& name,
                                                         const FilterState::Carrier& carrier, bool useCarrierHost,
                                                         const std::string& ip, const std::string& port) {
    // Noted before the verdict is formed, so the names are kept whether the flow is then allowed
    // or dropped.
    noteCarried(ip, port, false, carriedNames(name, bytes, &carrier, useCarrierHost), &carrier);
    const Connection c = classify(flow, name, true, HostSniffer::hidesName(bytes), std::nullopt);
    return carriedVerdict(c, carrier, false) ? NEFilterDataVerdict::allow() : NEFilterDataVerdict::drop();
}

// --- A watched site's flow held for its client's route.

NEFilterDataVerdict FilterProvider::pendingData(const Pending& pending,
                                                const std::shared_ptr<platform::NEFilterSocketFlow>& flow,
                                                uint64_t offset, platform::ByteSpan bytes) {
    // `end` is measured from the start of the flow, `count` from the start of these bytes; the two
    // agree just for the first bytes, at offset 0.
    const int64_t end = flowbytes::dataEnd(offset, bytes.size());
    const int64_t count = flowbytes::dataEnd(0, bytes.size());
    const auto& c = pending.c;
    // The site was seen carried since the flow began to wait, so the client does forward it. A
    // site whose direct verdict is met keeps its flow; otherwise the names are marked as direct
    // and the site's verdict is logged and applied.
    if (state.isFreshlyCarried(c.ip, c.port, c.udp, pending.host, pending.since)) {
        if (pending.site.direct == SiteExit::Verdict::met()) {
            const auto verdict =
                withReports(keepVerifiedFlow(pending, flow, end, count, SiteWay::direct), c, *flow);
            wentDirect(pending, flow);
            return verdict;
        }
        state.markDirect(pendingNames(pending));
        return logSiteVerdict(c, pending.site.site, pending.site.direct, flow, std::nullopt, nullptr)
                   ? NEFilterDataVerdict::allow()
                   : NEFilterDataVerdict::drop();
    }
    // No sign of carrying yet. With blocking on, the flow is paused together with its byte
    // positions; with it off, the flow passes now but `hold` is still told of it, with no bytes to
    // account for.
    if (state.blocks()) {
        hold(pending, flow, true, end, count);
        return NEFilterDataVerdict::pause();
    }
    hold(pending, flow, false, 0, 0);
    return withReports(NEFilterDataVerdict::allow(), c, *flow);
}

// --- Every other peeked flow: named from its first bytes and decided again.

NEFilterDataVerdict FilterProvider::namedFlowVerdict(const std::shared_ptr<platform::NEFilterSocketFlow>& flow,
                                                     uint64_t offset, platform::ByteSpan bytes) {
    const auto sniffed = HostSniffer::host(bytes);
    const auto given = remoteName(*flow);
    const bool readHidden = sniffed && HostSniffer::hidesName(bytes);
    std::optional<std::string> name;
    if (sniffed) {
        // A hello that hides its name still shows an outer one; the name given by the system is
        // preferred to that. Without hiding, the name read from the bytes wins.
        name = readHidden && given ? given : sniffed;
    } else {
        if (flowbytes::needsMore(bytes)) return flowbytes::repeek();
        name = flow->remoteHostname();
    }
    // Hidden means that no real name is known: a hiding hello for which the system gives a name is
    // not hidden, one without such a name is.
    const bool hidden = readHidden && !given;
    const Connection c = classify(*flow, name, true, hidden, std::nullopt);
    const auto& decision = c.decision;
    // A name given by the system is already passed on by `ordinaryVerdict`, so just a name first
    // learned from the bytes is added here.
    if (addOn && sniffed && !readHidden && !given && c.ip && addOn->readsAnswers() &&
        !flowNeighbours.isSystemResolver(*flow)) {
        addOn->named(*sniffed, *c.ip);
    }
    // The outer name of a hiding hello is withheld from this check, which then gets no name at
    // all.
    if (decision.verdict == Verdict::allow && closesSentPast(c, given ? given : readHidden ? std::nullopt : sniffed)) {
        matchCarrier(c, *flow);
        // The flow ends here, so its start time is removed; the result is not needed.
        takeStart(flow->identifier());
        return NEFilterDataVerdict::drop();
    }
    const auto since = takeStart(flow->identifier());
    // Now the hello is at hand, so the carrier recorded at the flow's start can be completed with
    // it, and a client's flow can later be matched by `carrierForHello`.
    recordOrMatchCarrier(c, *flow, flowbytes::helloRandom(bytes), true);
    if (decision.verdict == Verdict::allow) return allowedData(c, decision.reason, flow, offset, bytes, since, hidden);
    return deniedData(c, flow);
}

// The counterpart of `blockedVerdict` after the first bytes. A verdict that still waits also ends
// here and is treated as a block, as there is no further name to wait for.
NEFilterDataVerdict FilterProvider::deniedData(const Connection& c,
                                               const std::shared_ptr<platform::NEFilterSocketFlow>& flow) {
    if (c.decision.verdict == Verdict::refuse) {
        return refusalPasses(c) ? NEFilterDataVerdict::allow() : NEFilterDataVerdict::drop();
    }
    if (blockPassesAsClient(c)) return NEFilterDataVerdict::allow();
    // The context keeps the name read from the bytes, which `flow->remoteHostname()` need not know
    // when the flow is resumed.
    const NewFlowResume context{flow, c.host, defaultRouteInTunnel()};
    if (holdUntilAnswered(c, context, &FilterProvider::resumeNamedFlow)) return NEFilterDataVerdict::pause();
    if (c.hiddenUnknown && state.blocks() && !c.asksWhenHeld &&
        blocklistAllows(state.currentPolicy(), c.host, c.ip, c.path, c.denied)) {
        state.noteHiddenBlocked(c.programKey);  // blocked only because the hello hid its name
    }
    return logDecision(c, false, std::nullopt) ? NEFilterDataVerdict::allow() : NEFilterDataVerdict::drop();
}

NEFilterDataVerdict FilterProvider::allowedData(const Connection& c, Policy::Reason reason,
                                                const std::shared_ptr<platform::NEFilterSocketFlow>& flow,
                                                uint64_t offset, platform::ByteSpan bytes,
                                                std::optional<platform::Date> since, bool everyName) {
    // The site check goes first because it may close or hold the flow; one it answers is not
    // booked here.
    if (addOn && addOn->watchesSites()) {
        if (auto verdict = siteDataVerdict(c, reason, flow, bytes, since, everyName, false)) return *verdict;
    }
    bookAllowed(reason, c);
    // With a hidden name, `allNames` is used instead of the narrower choice, since no single name
    // is known to be the right one.
    const auto names = everyName ? allNames(c) : gateNames(c);
    const auto kept = keepSiteFlow(c, reason, names, flow, flowbytes::dataEnd(offset, bytes.size()),
                                   flowbytes::dataEnd(0, bytes.size()), std::nullopt);
    // An empty `kept` means the flow need not be followed further, and it is allowed without more
    // reading.
    return guardedVerdict(withReports(kept.value_or(NEFilterDataVerdict::allow()), c, *flow), reason, c, flow,
                          [] { return NEFilterDataVerdict::drop(); }, [] { return NEFilterDataVerdict::pause(); });
}

void FilterProvider::resumeNamedFlow(const NewFlowResume& context) {
    // Classified as sniffed because the bytes were read before the pause. The flow is not peeked
    // again: `resumedVerdict` decides a remaining wait as a block.
    const Connection c = classify(*context.flow, context.host, true, false, std::nullopt);
    bool keptByGuard = false;
    const auto verdict = resumedVerdict<NEFilterDataVerdict>(c, context, keptByGuard);
    if (!keptByGuard) resumeFlow(context.flow, verdict);
}

}  // namespace fenwarden
