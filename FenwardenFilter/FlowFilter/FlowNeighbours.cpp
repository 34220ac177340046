#include "FenwardenFilter/FlowFilter/FlowNeighbours.h"

#include <unistd.h>

#include <utility>

#include "FenwardenFilter/FilterState/FilterEnvironment.h"
#include "FenwardenFilter/FlowFilter/AnswerWait.h"
#include "FenwardenFilter/NetworkWatch/Interfaces.h"
#include "FenwardenFilter/NetworkWatch/LookedUpNames.h"
#include "FenwardenFilter/NetworkWatch/RouteProbe.h"
#include "FenwardenFilter/ProgramIdentity/Lineage.h"
#include "FenwardenFilter/ProgramIdentity/SystemPrograms.h"
#include "FenwardenFilter/ProgramIdentity/TunnelOwners.h"

namespace fenwarden {
namespace {

const std::optional<platform::Bytes>& processToken(const platform::NEFilterSocketFlow& flow) {
    return flow.sourceProcessAuditToken() ? flow.sourceProcessAuditToken() : flow.sourceAppAuditToken();
}

AppIdentity identityOf(const std::optional<platform::Bytes>& token) {
    return token ? AppIdentity::identify(*token) : AppIdentity{};
}

}  // namespace

FlowNeighbours FlowNeighbours::standard() {
    FlowNeighbours services;
    services.interfaceOwning = [](const std::string& address, bool fresh) {
        return RouteProbe::interface(address, fresh);
    };
    services.routed = [](const std::string& address, bool fresh) { return RouteProbe::routed(address, fresh); };
    services.defaultRoute = [](bool fresh) { return RouteProbe::defaultRoute(fresh); };
    services.isRealNetwork = [](const std::string& interface) { return Interfaces::isRealNetwork(interface); };
    services.hasRealHostRoute = [](const std::string& address) { return RouteProbe::hasRealHostRoute(address); };

    services.identify = [](platform::ByteSpan token) { return AppIdentity::identify(token); };
    services.isAppleSigned = [](const AppIdentity& identity) { return identity.isApple; };
    services.ownTeam = [] { return AppIdentity::ownTeam(); };
    services.ownPID = [] {
        static const int32_t pid = static_cast<int32_t>(getpid());
        return pid;
    };
    services.holdsTunnel = [](const AppIdentity& identity) {
        return identity.holdsTunnel(FilterEnvironment::current().sandboxed, TunnelOwners::shared());
    };
    services.sandboxed = [] { return FilterEnvironment::current().sandboxed; };
    services.forebears = [](int32_t pid, uint64_t version) { return Lineage::forebears(pid, version); };
    services.configuredAddOn = [] { return FilterEnvironment::addOn(); };

    services.lookedUpNames = [](const std::string& address) { return LookedUpNames::shared().names(address); };

    services.findProxy = [](const std::optional<std::string>& ip, const std::optional<std::string>& host,
                            const std::optional<std::string>& port) {
        return ProxyWatch::shared().found(ip, host, port);
    };
    services.noteSelfCheckFlow = [](const std::optional<std::string>& host, const std::optional<std::string>& port) {
        ProxyWatch::shared().noteSelfCheckFlow(host, port);
    };
    services.proxyClientAt = [] { return ProxyWatch::shared().clientAt(); };
    services.udpRelayActive = [](bool tunnelDefault, platform::Date now) {
        return ProxyWatch::shared().udpRelayActive(tunnelDefault, now);
    };

    services.signIn = [](const AppIdentity& app, const AppIdentity& program) {
        return NetworkSignIn::found(app, program);
    };
    // Reading a process whole comes with the process table; until then no window has a known owner.
    services.processOwner = [](int32_t) { return std::optional<TunnelGuard::Owner>(); };

    services.isLookup = [](const platform::NEFilterSocketFlow& flow, const Policy& policy) {
        const auto& remote = flow.remoteEndpoint();
        if (!remote || remote->port != "53" || remote->hostname.starts_with("127.")) return false;
        return policy.isLookup(remote->hostname, [] { return false; });
    };
    services.asker = [](const platform::NEFilterSocketFlow& flow) { return identityOf(processToken(flow)); };
    services.isTunnelApp = [](const AppIdentity& asker) { return asker.isTunnelProvider || asker.appCarriesTunnelProvider; };
    services.isSystemResolver = [](const platform::NEFilterSocketFlow& flow) {
        const AppIdentity identity = identityOf(processToken(flow));
        return identity.isApple && identity.identifier == SystemPrograms::resolver;
    };

    services.flowOpened = [](const TunnelGuard::Opening& opening) { return TunnelGuard::shared().flowOpened(opening); };
    services.removeGuardedFlow = [](const platform::UUID& flow) {
        TunnelGuard& guard = TunnelGuard::shared();
        std::lock_guard locked(guard.lock);
        guard.removeFlowLocked(flow);
    };
    services.tunnelAddresses = [] {
        TunnelGuard& guard = TunnelGuard::shared();
        std::lock_guard locked(guard.lock);
        return guard.tunnelAddresses;
    };

    // The sockets of processes come with the process table; until then none is known.
    services.sockets = [](int32_t) { return std::vector<Socket>(); };

    services.holdForAnswer = [](const std::string& program, double since, std::function<bool()> waiting,
                                std::function<void()> settle) {
        return AnswerWait::shared().hold(program, since, std::move(waiting), std::move(settle));
    };
    return services;
}

}  // namespace fenwarden
