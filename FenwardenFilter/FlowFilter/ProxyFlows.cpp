// Flows to a local proxy: the real target is read from the request the
// program sends the proxy and decided as the flow's connection. Plain HTTP is
// followed request by request, so that each request to another site is
// decided again; after a tunnel request through the secure connection's
// client, the first TLS record is read to record the flow as a carrier.
// Inbound bytes are never filtered.

#include <algorithm>

#include "FenwardenFilter/FilterBase/FilterAddOn.h"
#include "FenwardenFilter/FlowFilter/FilterProvider.h"
#include "FenwardenFilter/FlowFilter/FlowBytes.h"
#include "FenwardenFilter/NetworkWatch/CanonicalAddress.h"
#include "FenwardenRules/Addresses/IPv6.h"
#include "FenwardenRules/Wire/HTTPFraming.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {
namespace {

using platform::NEFilterDataVerdict;
using platform::NEFilterNewFlowVerdict;
using Holder = ProxyWatch::Holder;
using Reason = Policy::Reason;
using Verdict = Policy::Decision::Verdict;

// Enough for a first look; when the reader asks for more, the peek grows to incompletePeek with
// nothing passed.
constexpr size_t requestPeek = 512;
constexpr size_t incompletePeek = 8192;        // while a request is incomplete
// One less than incompletePeek, so a full peek of 8192 bytes that is still incomplete counts as
// too long. Otherwise the same 8192 bytes would be asked for again without end.
constexpr size_t longestIncomplete = 8191;     // beyond: unreadable
constexpr size_t headPeek = HTTPFraming::most;
constexpr size_t chunkPeek = 64;
constexpr size_t afterBodyPeek = 1024;
constexpr size_t upgradeLook = 32;
constexpr size_t upgradeWordMost = 20;

using platform::now;

// A count the framing read: never negative.
size_t octets(int64_t count) {
    // A negative count cast to size_t would wrap to an enormous length and pass nearly the whole
    // flow unread, hence the floor at zero.
    return static_cast<size_t>(std::max<int64_t>(count, 0));
}

bool isHolder(const Connection& c, Holder::Kind kind) {
    return c.proxy && c.proxy->holder.kind == kind;
}

bool isAllowed(const Connection& c) {
    return c.decision.verdict == Verdict::allow;
}

// Capital letters alone, at most a method's length: the start of a request.
bool mayBeginRequest(platform::ByteSpan head) {
    // An empty head also counts as a possible start, so the flow waits for more. "GET" is true,
    // "GET /" is false because of the space, and 21 or more capitals are too long for a method.
    return head.size() <= upgradeWordMost &&
           std::all_of(head.begin(), head.end(), [](uint8_t byte) { return byte >= 'A' && byte <= 'Z'; });
}

}  // namespace

// Nullopt hands the flow back to the caller undecided, an allow verdict ends the matter here, and
// a data verdict starts the reading that proxyRequestData continues.
std::optional<NEFilterNewFlowVerdict> FilterProvider::startProxyFlow(
    const Connection& c, const ProxyWatch::Holder& holder, const std::shared_ptr<platform::NEFilterSocketFlow>& flow) {
    const bool allowed = isAllowed(c);
    if (allowed && (c.decision.reason == Reason::off || c.decision.reason == Reason::unconfigured)) {
        return NEFilterNewFlowVerdict::allow();
    }
    // Such a connection is never read for its target: toward a proxy on the internet the caller
    // goes on with it, toward the other holders it passes at once.
    if (c.builder) {
        if (holder.kind == Holder::Kind::internet) return std::nullopt;
        return NEFilterNewFlowVerdict::allow();
    }
    const bool extended = addOn && addOn->extendedRules();
    // Reading is the default. A client's flow is read only with extended rules or when the
    // connection is denied, an unknown holder's only when denied; an internet proxy's must itself
    // be allowed and direct, or the caller decides.
    bool reads = true;
    switch (holder.kind) {
        case Holder::Kind::client: reads = extended || c.denied; break;
        case Holder::Kind::unknown: reads = c.denied; break;
        case Holder::Kind::program:
        case Holder::Kind::device: break;
        case Holder::Kind::internet:
            if (!allowed || c.path != Policy::Path::direct) return std::nullopt;
            break;
    }
    // No later step will see this flow, so it is booked and reported now.
    if (!reads) {
        bookAllowed(Reason::proxy, c);
        return withReports(NEFilterNewFlowVerdict::allow(), c, *flow);
    }
    flowNeighbours.noteProxyHolder(holder, now());
    {
        std::lock_guard guard(proxyLock);
        // The entry is in place before the verdict goes back, since the first outbound bytes are
        // read against the connection and stage stored here.
        proxyFlows.insert(ProxyFlow{c, ProxyRequest::Stage::first}, flow->identifier(), uptime());
    }
    return NEFilterNewFlowVerdict::filterDataVerdict(false, 0, true, requestPeek);
}

// The path the proxy's own onward connection takes, not that of the flow to the proxy. Only a
// program's path has to be worked out from routes; the other holders have a fixed answer.
Policy::Path FilterProvider::proxiedPath(const ProxyWatch::Holder& holder, const std::optional<std::string>& address) {
    switch (holder.kind) {
        case Holder::Kind::client:
        case Holder::Kind::unknown: return Policy::Path::tunnel;
        case Holder::Kind::device:
        case Holder::Kind::internet: return Policy::Path::direct;
        case Holder::Kind::program: break;
    }
    // A target known by name alone has no address to look up, so only the default route speaks for
    // it.
    const auto routed = address ? flowNeighbours.routed(*address, false) : std::nullopt;
    const auto defaultRoute = flowNeighbours.defaultRoute(false);
    const auto view = [](const std::optional<std::string>& text) {
        return text ? std::optional<std::string_view>(*text) : std::nullopt;
    };
    const auto path = Policy::path(Policy::Interfaces{
        std::nullopt, view(routed), view(defaultRoute), true, false,
        [this](std::string_view name) { return !flowNeighbours.isRealNetwork(std::string(name)); }});
    // Where the interfaces give no answer, the target counts as direct.
    return path.value_or(Policy::Path::direct);
}

// Used where a request names no usable target: the connection is classified with neither host nor
// address, and with port "0" if it has none. Without a proxy it comes back unchanged.
Connection FilterProvider::unnamedTarget(const Connection& c, const platform::NEFilterSocketFlow& flow) {
    if (!c.proxy) return c;
    const Connection::Proxied target{std::nullopt, std::nullopt, c.port.value_or("0"),
                                     proxiedPath(c.proxy->holder, std::nullopt), *c.proxy};
    return classify(flow, std::nullopt, true, false, target);
}

// The answer of logDecision, not the decision's verdict, settles between allow and drop, so a
// caller must not assume that a refused connection is dropped.
NEFilterDataVerdict FilterProvider::loggedVerdict(const Connection& c) {
    return logDecision(c, false, std::nullopt) ? NEFilterDataVerdict::allow() : NEFilterDataVerdict::drop();
}

// The stored stage tells the reader which part of the exchange these bytes belong to; the same
// bytes can mean something else at another stage.
NEFilterDataVerdict FilterProvider::proxyRequestData(const ProxyFlow& proxyFlow,
                                                     const std::shared_ptr<platform::NEFilterSocketFlow>& flow,
                                                     platform::ByteSpan bytes) {
    const auto request = ProxyRequest::read(bytes, proxyFlow.stage, flowNeighbours.proxyNames());
    return proxyRequestEnd(proxyFlow, request, flow, bytes);
}

NEFilterDataVerdict FilterProvider::proxyRequestEnd(const ProxyFlow& proxyFlow, const ProxyRequest& request,
                                                    const std::shared_ptr<platform::NEFilterSocketFlow>& flow,
                                                    platform::ByteSpan bytes) {
    const Connection& c = proxyFlow.c;
    // The connection stays the same from step to step and only the stage moves on. Each step that
    // expects more bytes must store before it returns.
    const auto store = [&](ProxyRequest::Stage stage) {
        std::lock_guard guard(proxyLock);
        proxyFlows.insert(ProxyFlow{c, stage}, flow->identifier(), uptime());
    };
    switch (request.kind) {
        // A message ahead of the request proper: its bytes pass, and those after it are read at
        // the stage the reader named.
        case ProxyRequest::Kind::skip:
            store(request.then);
            return NEFilterDataVerdict(request.count, requestPeek);
        case ProxyRequest::Kind::target:
            // A tunnel request hands over its own length, so that it can pass alone. A plain one
            // hands over its bytes instead, because followPlainRequest measures head and body
            // itself.
            if (request.connect) return proxyTarget(c, flow, request.host, request.port, request.length, false, std::nullopt);
            return proxyTarget(c, flow, request.host, request.port, 0, true, bytes);
        case ProxyRequest::Kind::more:
            // At 8191 bytes or fewer the whole peek is asked for again, with nothing passed and
            // the stage unchanged.
            if (bytes.size() > longestIncomplete) return unreadableRequest(c, flow);
            store(proxyFlow.stage);
            return NEFilterDataVerdict(0, incompletePeek);
        case ProxyRequest::Kind::device:
            // The program talks TLS to the proxy's own device.
            if (isHolder(c, Holder::Kind::internet) && isAllowed(c)) {
                // An allowed internet proxy is booked under its own reason and reported; for other
                // holders the request counts as local. Neither stores a site, so a later request
                // that names a host is decided anew.
                bookAllowed(c.decision.reason, c);
                return withReports(followPlainRequest(c, flow, bytes, std::nullopt), c, *flow);
            }
            bookAllowed(Reason::local, c);
            return followPlainRequest(c, flow, bytes, std::nullopt);
        case ProxyRequest::Kind::udp:
        case ProxyRequest::Kind::bind:
            // No target can be read from these requests, so a denied connection is judged as an
            // unnamed one.
            if (c.denied) return loggedVerdict(unnamedTarget(c, *flow));
            if (isHolder(c, Holder::Kind::client)) flowNeighbours.noteUDPRelay(now());
            return NEFilterDataVerdict::allow();
        case ProxyRequest::Kind::unreadable: return unreadableRequest(c, flow);
        case ProxyRequest::Kind::malformed:
            log.info("proxy: a request against the grammar of HTTP or SOCKS, its connection closed");
            return loggedVerdict(unnamedTarget(c, *flow));
    }
    // Reached only by a kind that no case names; it closes the connection rather than letting it
    // through.
    return NEFilterDataVerdict::drop();
}

NEFilterDataVerdict FilterProvider::unreadableRequest(const Connection& c,
                                                      const std::shared_ptr<platform::NEFilterSocketFlow>& flow) {
    // A client's flow that is not denied passes unread. For the others the decision is made
    // without a name, and an allowed flow is no longer followed.
    if (isHolder(c, Holder::Kind::client) && !c.denied) return NEFilterDataVerdict::allow();
    const Connection target = unnamedTarget(c, *flow);
    if (!isAllowed(target)) return loggedVerdict(target);
    bookAllowed(target.decision.reason, target);
    return withReports(NEFilterDataVerdict::allow(), target, *flow);
}

// Decides the real target in place of the proxy. The length matters only for a tunnel request
// through the client, where the request must pass before the TLS record is read; elsewhere an
// allowed tunnel request frees the whole flow.
NEFilterDataVerdict FilterProvider::proxyTarget(const Connection& c,
                                                const std::shared_ptr<platform::NEFilterSocketFlow>& flow,
                                                const std::string& host, const std::string& port, size_t length,
                                                bool plain, std::optional<platform::ByteSpan> bytes) {
    // An octet written 010 is 8 to an octal reader and 10 to a decimal one, so the filter and the
    // proxy could mean different hosts.
    if (ProxyRequest::isAmbiguousAddress(host)) {
        log.info("proxy: an address with a leading zero, its connection closed");
        return NEFilterDataVerdict::drop();
    }
    if (ProxyRequest::isLocal(host)) {
        bookAllowed(Reason::local, c);
        // A plain connection is followed even to a local host, since its next request may name
        // another site.
        if (plain && bytes) return followPlainRequest(c, flow, *bytes, host);
        return NEFilterDataVerdict::allow();
    }
    Connection target = c;
    if (c.proxy) {
        auto address = IPv6::mapped(host);
        if (!address) address = canonicalAddress(host);
        // A host that is an address is passed as an address without a name, any other as a name
        // without an address, so the rules never see an address as a host name.
        const Connection::Proxied proxied{address ? std::nullopt : std::optional(host), address, port,
                                          proxiedPath(c.proxy->holder, address), *c.proxy};
        target = classify(*flow, std::nullopt, true, false, proxied);
    }
    if (!isAllowed(target)) return loggedVerdict(target);
    const Reason reason = target.decision.reason;
    NEFilterDataVerdict verdict = NEFilterDataVerdict::allow();
    // Outside the client there is no carrier to record: the decision stands for a tunnel request,
    // and a plain connection goes on request by request.
    if (!isHolder(c, Holder::Kind::client)) {
        bookAllowed(reason, target);
        if (plain && bytes) verdict = followPlainRequest(target, flow, *bytes, host);
        return withReports(verdict, target, *flow);
    }
    // Into the tunnel through the secure connection's client.
    const auto& id = flow->identifier();
    // Recorded before any of the request passes, still without the random of a ClientHello;
    // proxyNextData records the flow again with it once the first TLS record is there.
    state.recordCarrier(target.ip, port, false, target.program, target.hostName(), std::nullopt, false, id, now(),
                        target.forebears, target.launchedBy, false);
    if (plain) {
        bookAllowed(reason, target);
        if (bytes) verdict = followPlainRequest(target, flow, *bytes, host);
        return withReports(verdict, target, *flow);
    }
    state.findCarrier(id, target.ip, port, false, target.hostName());
    bookAllowed(reason, target);
    {
        std::lock_guard guard(proxyLock);
        proxyNext.insert(ProxyNext{target}, id, uptime());
    }
    // Only the tunnel request itself passes. The next 512 bytes come to proxyNextData, which finds
    // the target stored just above.
    return withReports(NEFilterDataVerdict(length, requestPeek), target, *flow);
}

// Takes proxyLock itself, so a caller must not hold it.
void FilterProvider::storeProxyFollow(ProxyFollow follow, const platform::NEFilterFlow& flow) {
    std::lock_guard guard(proxyLock);
    proxyFollow.insert(std::move(follow), flow.identifier(), uptime());
}

// Passes exactly one head and its body, so that the next look begins where the next request does.
// A head of 300 bytes with a body of 1000 passes 1300, then up to 1024 are peeked at.
NEFilterDataVerdict FilterProvider::followPlainRequest(const Connection& c,
                                                       const std::shared_ptr<platform::NEFilterSocketFlow>& flow,
                                                       platform::ByteSpan bytes, const std::optional<std::string>& site) {
    const auto framing = HTTPFraming::request(bytes);
    switch (framing.kind) {
        // Nothing passes until the head is whole, because its end and the body's length are not
        // known before.
        case HTTPFraming::Kind::more:
            storeProxyFollow(ProxyFollow{c, site, false, false}, *flow);
            return NEFilterDataVerdict(0, headPeek);
        case HTTPFraming::Kind::unreadable:
            log.info("proxy: a plain-HTTP request not read, its connection closed");
            return NEFilterDataVerdict::drop();
        case HTTPFraming::Kind::request: break;
    }
    const size_t head = octets(framing.headers);
    // A chunked body has no total length in its head, so only the head passes now and
    // followedChunk measures the body piece by piece.
    if (framing.body.kind == HTTPFraming::Body::Kind::chunked) {
        storeProxyFollow(ProxyFollow{c, site, true, framing.upgrade}, *flow);
        return NEFilterDataVerdict(head, chunkPeek);
    }
    storeProxyFollow(ProxyFollow{c, site, false, framing.upgrade}, *flow);
    return NEFilterDataVerdict(head + octets(framing.body.length), afterBodyPeek);
}

NEFilterDataVerdict FilterProvider::proxyFollowData(const ProxyFollow& follow,
                                                    const std::shared_ptr<platform::NEFilterSocketFlow>& flow,
                                                    platform::ByteSpan bytes) {
    // Chunks come before the upgrade: the body of the request that asked for one must end before
    // the bytes can belong to another protocol.
    if (follow.chunked) return followedChunk(follow, *flow, bytes);
    if (follow.upgraded) {
        const auto head = bytes.first(std::min(bytes.size(), upgradeLook));
        // Capitals alone could still become a request line, so they wait; letting them go as
        // another protocol would end the following too early.
        if (mayBeginRequest(head)) {
            storeProxyFollow(follow, *flow);
            return NEFilterDataVerdict(0, afterBodyPeek);
        }
        // Another protocol now: no longer followed.
        if (!ProxyRequest::looksLikeRequest(head)) return NEFilterDataVerdict::allow();
    }
    return followedRequest(follow, flow, bytes);
}

NEFilterDataVerdict FilterProvider::followedChunk(const ProxyFollow& follow, const platform::NEFilterFlow& flow,
                                                  platform::ByteSpan bytes) {
    const auto chunk = HTTPFraming::chunk(bytes);
    switch (chunk.kind) {
        case HTTPFraming::Chunk::Kind::chunk:
            // The state is stored again unchanged, and the pass ends at the next chunk's size
            // line.
            storeProxyFollow(follow, flow);
            return NEFilterDataVerdict(octets(chunk.octets), chunkPeek);
        case HTTPFraming::Chunk::Kind::last: {
            // Only the chunked mark is cleared. The upgrade mark and the site stay, for the bytes
            // that follow the body.
            ProxyFollow after = follow;
            after.chunked = false;
            storeProxyFollow(std::move(after), flow);
            return NEFilterDataVerdict(octets(chunk.octets), afterBodyPeek);
        }
        case HTTPFraming::Chunk::Kind::more:
            storeProxyFollow(follow, flow);
            return NEFilterDataVerdict(0, headPeek);
        case HTTPFraming::Chunk::Kind::unreadable: break;
    }
    log.info("proxy: a chunked body not read, its connection closed");
    return NEFilterDataVerdict::drop();
}

// A reused connection begins each request at the first stage, and anything that is not a request
// there closes it.
NEFilterDataVerdict FilterProvider::followedRequest(const ProxyFollow& follow,
                                                    const std::shared_ptr<platform::NEFilterSocketFlow>& flow,
                                                    platform::ByteSpan bytes) {
    const auto request = ProxyRequest::read(bytes, ProxyRequest::Stage::first, flowNeighbours.proxyNames());
    switch (request.kind) {
        case ProxyRequest::Kind::target:
            if (request.connect) {
                return proxyTarget(follow.c, flow, request.host, request.port, request.length, false, std::nullopt);
            }
            // The same site keeps its earlier decision and is only measured; another host goes
            // through proxyTarget as if newly opened. An absent site equals no host, so it always
            // leads to a new decision.
            if (follow.site == request.host) return followPlainRequest(follow.c, flow, bytes, request.host);
            return proxyTarget(follow.c, flow, request.host, request.port, 0, true, bytes);
        case ProxyRequest::Kind::more:
            // Too long here means closed, unlike a first request, which unreadableRequest may
            // still allow.
            if (bytes.size() > longestIncomplete) break;
            storeProxyFollow(follow, *flow);
            return NEFilterDataVerdict(0, incompletePeek);
        case ProxyRequest::Kind::device:
            bookAllowed(Reason::local, follow.c);
            return followPlainRequest(follow.c, flow, bytes, std::nullopt);
        // The SOCKS kinds end here as well: they have no place between plain HTTP requests.
        default: break;
    }
    log.info("proxy: not a request where one should begin, its connection closed");
    return NEFilterDataVerdict::drop();
}

NEFilterDataVerdict FilterProvider::proxyNextData(const ProxyNext& next,
                                                  const std::shared_ptr<platform::NEFilterSocketFlow>& flow,
                                                  platform::ByteSpan bytes) {
    const auto length = TLSRecord::firstLength(bytes);
    // With 512 bytes of a 517-byte record seen, nothing passes and the peek grows to 517. A length
    // of zero or beyond the limit is not waited for, and the flow is recorded with what is there.
    if (length && *length >= 1 && *length <= TLSRecord::most && bytes.size() < *length) {
        std::lock_guard guard(proxyLock);
        proxyNext.insert(next, flow->identifier(), uptime());
        return NEFilterDataVerdict(0, *length);
    }
    const Connection& target = next.target;
    state.recordCarrier(target.ip, target.port, false, target.program, target.hostName(), flowbytes::helloRandom(bytes),
                        true, flow->identifier(), now(), {}, std::nullopt, false);
    // The carrier is recorded, and nothing later in the flow is read.
    return NEFilterDataVerdict::allow();
}

}  // namespace fenwarden
