/*
 * Builds the table of functions through which the flow filter reaches the process-wide services,
 * and converts a flow's tokens, raw addresses and socket records into the types those services
 * use. The closures fetch their shared instance when called, not when the table is built, so the
 * table itself holds hardly any state. Where a closure touches a field of ProxyWatch or
 * TunnelGuard directly, it takes that object's lock itself and hands back a copy. Callers
 * therefore need no lock of their own.
 */
#include "FenwardenFilter/FlowFilter/FlowNeighbours.h"

#include <netinet/in.h>
#include <unistd.h>

#include <mutex>
#include <utility>

#include "FenwardenFilter/FilterBase/FilterEnvironment.h"
#include "FenwardenFilter/FilterState/AnswerWait.h"
#include "FenwardenFilter/NetworkWatch/Interfaces.h"
#include "FenwardenFilter/NetworkWatch/LookedUpNames.h"
#include "FenwardenFilter/NetworkWatch/Lookups.h"
#include "FenwardenFilter/NetworkWatch/RouteProbe.h"
#include "FenwardenFilter/ProgramIdentity/Lineage.h"
#include "FenwardenFilter/ProgramIdentity/ProcessSockets.h"
#include "FenwardenFilter/ProgramIdentity/TunnelOwners.h"
#include "FenwardenRules/Addresses/IPv4.h"
#include "FenwardenRules/Addresses/IPv6.h"
#include "Platform/Processes/Process.h"

namespace fenwarden {
namespace {

// The process token wins over the app token when both are present. With neither, the result is an
// empty optional, which identityOf passes on unchanged.
const std::optional<platform::Bytes>& processToken(const platform::NEFilterSocketFlow& flow) {
    return flow.sourceProcessAuditToken() ? flow.sourceProcessAuditToken() : flow.sourceAppAuditToken();
}

AppIdentity identityOf(const std::optional<platform::Bytes>& token) {
    return AppIdentity::fromToken(token);
}

// Four bytes are packed with the first one highest: 192, 168, 1, 10 become 0xC0A8010A. The casts
// keep the shift by 24 unsigned for a first byte of 128 or more. Any other size, an empty one
// included, goes to the IPv6 formatter.
std::string addressText(const platform::Bytes& bytes) {
    if (bytes.size() != 4) return IPv6::string(bytes);
    return IPv4::string(uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3]);
}

std::vector<FlowNeighbours::Socket> internetSockets(int32_t pid) {
    std::vector<FlowNeighbours::Socket> sockets;
    for (const auto& record : ProcessSockets::sockets(pid)) {
        if (record.kind != platform::SocketRecord::Kind::internet) continue;
        // The values follow the field order of Socket: udp, local address, remote address, remote
        // port. The two addresses are both strings, so swapping them would still compile. Any
        // protocol other than UDP is recorded as udp = false.
        sockets.push_back({record.protocol == IPPROTO_UDP, addressText(record.localAddress),
                           addressText(record.remoteAddress), record.remotePort});
    }
    return sockets;
}

// Pairs the pid with the process's start time, because the system reuses pids and the number alone
// could later name another process. When the process can't be opened or its start time is unknown
// there is no owner, rather than one with half the pair.
std::optional<TunnelGuard::Owner> ownerOf(int32_t pid) {
    const auto process = platform::Process::open(pid);
    if (!process) return std::nullopt;
    const auto started = process->started();
    if (!started) return std::nullopt;
    return TunnelGuard::Owner{pid, *started};
}

}  // namespace

FlowNeighbours FlowNeighbours::standard() {
    FlowNeighbours services;
    services.interfaceOwning = [](const std::string& address, bool fresh) {
        return RouteProbe::shared().interfaceOwning(address, fresh);
    };
    services.routed = [](const std::string& address, bool fresh) { return RouteProbe::shared().routed(address, fresh); };
    services.defaultRoute = [](bool fresh) { return RouteProbe::shared().defaultRoute(fresh); };
    services.isRealNetwork = [](const std::string& interface) { return Interfaces::shared().isRealNetwork(interface); };
    services.hasRealHostRoute = [](const std::string& address) { return RouteProbe::shared().hasRealHostRoute(address); };

    // The span does not own its bytes, so they are copied into platform::Bytes, the form in which
    // fromToken gets a token here.
    services.identify = [](platform::ByteSpan token) { return AppIdentity::fromToken(platform::Bytes(token.begin(), token.end())); };
    services.isAppleSigned = [](const AppIdentity& identity) { return identity.isAppleSigned(); };
    services.ownTeam = [] { return AppIdentity::ownTeam(); };
    services.ownPID = [] {
        // The static is set on the first call, which C++ makes safe across threads; later calls
        // return the stored number without asking the system.
        static const int32_t pid = static_cast<int32_t>(getpid());
        return pid;
    };
    // Unlike tunnelHoldingKnown below, this one hands over TunnelOwners, so the answer can draw on
    // it.
    services.holdsTunnel = [](const AppIdentity& identity) {
        return identity.holdsTunnel(FilterEnvironment::isSandboxed(), TunnelOwners::shared());
    };
    services.sandboxed = [] { return FilterEnvironment::isSandboxed(); };
    services.forebears = [](int32_t pid, uint64_t version) {
        // The version is narrowed to 32 bits here and in rememberedForebears alike. The two must
        // keep the same conversion, or they would ask Lineage about different instances of one
        // process.
        return Lineage::shared().forebears(pid, uint32_t(version));
    };
    services.identityAtOnce = [](platform::ByteSpan token) {
        return AppIdentity::fromTokenAtOnce(platform::Bytes(token.begin(), token.end()));
    };
    services.tunnelHoldingKnown = [](const AppIdentity& identity) {
        return identity.holdsTunnelKnown(FilterEnvironment::isSandboxed());
    };
    services.rememberedForebears = [](int32_t pid, uint64_t version) {
        return Lineage::shared().remembered(pid, uint32_t(version));
    };
    // Read from the environment on each call, so an add-on stored after this table was built is
    // still found.
    services.configuredAddOn = [] { return FilterEnvironment::addOn(); };

    services.lookedUpNames = [](const std::string& address) { return LookedUpNames::shared().names(address); };

    services.findProxy = [](const std::optional<std::string>& ip, const std::optional<std::string>& host,
                            const std::optional<std::string>& port) {
        return ProxyWatch::shared().found(ip, host, port);
    };
    services.noteSelfCheckFlow = [](const std::optional<std::string>& host, const std::optional<std::string>& port) {
        ProxyWatch::shared().noteSelfCheckFlow(host, port);
    };
    // The lock is held while clientAt is copied into the result and released afterwards, so the
    // caller gets a value that later writes can't change.
    services.proxyClientAt = [] {
        ProxyWatch& watch = ProxyWatch::shared();
        std::lock_guard hold(watch.lock);
        return watch.clientAt;
    };
    services.udpRelayActive = [](bool tunnelDefault, platform::Date now) {
        return ProxyWatch::shared().udpRelayActive(tunnelDefault, now);
    };

    services.proxyNames = [] { return ProxyWatch::shared().names(); };
    services.noteProxyHolder = [](const ProxyWatch::Holder& holder, platform::Date now) {
        ProxyWatch& watch = ProxyWatch::shared();
        std::lock_guard hold(watch.lock);
        // noteHolder runs with the watch's lock already held here, whereas found, names and
        // udpRelayActive are called without it. Keep that split when adding calls.
        watch.noteHolder(holder, now);
    };
    services.noteUDPRelay = [](platform::Date now) {
        ProxyWatch& watch = ProxyWatch::shared();
        std::lock_guard hold(watch.lock);
        // Only the latest time is kept, as each call overwrites the one before under the lock.
        watch.udpRelayAt = now;
    };

    // Both parameters have the same type, so the compiler won't notice if a caller swaps app and
    // program.
    services.signIn = [](const AppIdentity& app, const AppIdentity& program) {
        return NetworkSignIn::found(app, program);
    };
    services.processOwner = ownerOf;

    services.isSystemResolver = [](const platform::NEFilterSocketFlow& flow) {
        return Lookups::isSystemResolver(identityOf(processToken(flow)));
    };
    // Captures a copy of the resolver test as it stands now. Replacing isSystemResolver in the
    // returned table later does not change what isLookup uses, so a test that fakes one may need
    // to fake both.
    services.isLookup = [resolver = services.isSystemResolver](const platform::NEFilterSocketFlow& flow,
                                                              const Policy& policy) {
        const auto& remote = flow.remoteEndpoint();
        if (!remote) return false;
        // When IPv6::mapped yields a form of the hostname, that form is compared; otherwise the
        // hostname is used as it is.
        const std::string host = IPv6::mapped(remote->hostname).value_or(remote->hostname);
        // The resolver test is passed as a closure, so the program is identified only if isLookup
        // asks for it. It refers to the flow by reference and must not outlive this call.
        return Lookups::shared().isLookup(host, remote->port, policy, [&] { return resolver(flow); });
    };
    services.asker = [](const platform::NEFilterSocketFlow& flow) { return identityOf(processToken(flow)); };
    services.isTunnelApp = [](const AppIdentity& asker) { return Lookups::shared().isTunnelApp(asker); };

    services.lookupAsker = [](const platform::NEFilterSocketFlow& flow) { return Lookups::shared().asker(flow); };
    // Name reading is a plain function of the bytes and the TCP flag, so it is stored directly and
    // needs no shared instance.
    services.lookupName = Lookups::name;
    services.refusesDiscovery = [](const std::optional<std::string>& name, const std::optional<std::string>& server) {
        return Lookups::shared().refusesDiscovery(name, server);
    };
    services.lookupDecision = [](const std::optional<std::string>& name, std::optional<Policy::Path> path,
                                 const Lookups::Asker& asker) {
        return Lookups::shared().decision(name, path, asker);
    };
    services.lookupVerdict = [](const std::optional<std::string>& name, const std::optional<std::string>& server,
                                std::optional<Policy::Path> path, const Lookups::Asker& asker) {
        return Lookups::shared().verdict(name, server, path, asker);
    };
    services.noteQuestion = [](platform::ByteSpan bytes, bool tcp, const platform::UUID& flow) {
        Lookups::shared().noteQuestion(bytes, tcp, flow);
    };
    services.learnAnswer = [](platform::ByteSpan bytes, bool tcp, const platform::UUID& flow) {
        Lookups::shared().learn(bytes, tcp, flow);
    };

    services.flowOpened = [](const TunnelGuard::Opening& opening) { return TunnelGuard::shared().flowOpened(opening); };
    services.removeGuardedFlow = [](const platform::UUID& flow) {
        TunnelGuard& guard = TunnelGuard::shared();
        // removeFlowLocked expects the guard's lock to be held by its caller, so it is taken first
        // and kept until the removal is done.
        std::lock_guard locked(guard.lock);
        guard.removeFlowLocked(flow);
    };
    services.tunnelAddresses = [] {
        TunnelGuard& guard = TunnelGuard::shared();
        std::lock_guard locked(guard.lock);
        // Returns a copy of the set made under the lock, which callers can then walk without
        // holding it.
        return guard.tunnelAddresses;
    };

    // Called on the type rather than on the shared guard, so no lock is taken here, unlike in
    // tunnelAddresses above.
    services.interfaceAddresses = [] { return TunnelGuard::interfaceAddresses(); };

    services.sockets = internetSockets;

    services.holdForAnswer = [](const std::string& program, double since, std::function<bool()> waiting,
                                std::function<void()> settle) {
        // Both callbacks arrive by value and are moved on, which hands over whatever they captured
        // without a second copy; neither may be used here afterwards.
        return AnswerWait::shared().hold(program, since, std::move(waiting), std::move(settle));
    };
    return services;
}

}  // namespace fenwarden
