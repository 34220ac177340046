// The proxy watch's standard neighbours: the system's resolver, sockets and
// processes, the tunnel guard's addresses and the shared filter state. They
// reach up to the tunnel guard and the filter state, so they are put
// together here.

#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "FenwardenFilter/FilterBase/FilterEnvironment.h"
#include "FenwardenFilter/FilterState/FilterState.h"
#include "FenwardenFilter/NetworkWatch/ProxyWatch.h"
#include "FenwardenFilter/ProgramIdentity/ProcessSockets.h"
#include "FenwardenFilter/ProgramIdentity/TunnelOwners.h"
#include "FenwardenFilter/SystemRules/TunnelGuard.h"
#include "Platform/Processes/Process.h"
#include "Platform/Processes/ProcessExitSource.h"

namespace fenwarden {
namespace {

// The system resolver's numeric answers for a name, any family.
std::vector<std::string> systemResolve(const std::string& host) {
    // The braces zero every field, which getaddrinfo requires of the hints that are not set.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may list the same address once for each type, such as
    // stream, datagram and raw.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    // A failed lookup gives an empty list, the same as a name without usable addresses. Nothing
    // has been allocated then, so there is nothing to free.
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0) return {};
    std::vector<std::string> addresses;
    for (const addrinfo* result = results; result; result = result->ai_next) {
        if (!result->ai_addr) continue;
        char text[NI_MAXHOST];
        // NI_NUMERICHOST keeps this to formatting: the address is written as digits and no reverse
        // lookup is made. An address that cannot be formatted is left out and the rest are kept.
        if (::getnameinfo(result->ai_addr, result->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
            addresses.emplace_back(text);
    }
    ::freeaddrinfo(results);
    return addresses;
}

// Maps each wanted port to the processes listening on it. The value is a set because a listening
// socket can be shared, for instance after a fork: if 410 and 411 both hold port 8080, the result
// is 8080 with {410, 411}. A port without a listener has no entry at all.
std::map<uint16_t, std::set<int32_t>> tcpListeners(const std::set<uint16_t>& ports) {
    std::map<uint16_t, std::set<int32_t>> found;
    // One snapshot serves the whole loop, so every process is matched against the same socket
    // table.
    const auto snapshot = platform::SocketSnapshot::take();
    for (const int32_t pid : ProcessSockets::allPIDs()) {
        if (pid <= 1) continue;
        for (const auto& record : ProcessSockets::sockets(pid, &snapshot)) {
            if (record.kind == platform::SocketRecord::Kind::internet && record.protocol == IPPROTO_TCP &&
                record.tcpState == TCP_LISTEN && ports.contains(record.localPort))
                found[record.localPort].insert(pid);
        }
    }
    return found;
}

// Empty both when the process cannot be opened and when its start is not known. Process numbers
// are reused, so number and start together tell a process from a later one with the same number.
std::optional<uint64_t> processStart(int32_t pid) {
    const auto process = platform::Process::open(pid);
    return process ? process->started() : std::nullopt;
}

AppIdentity processIdentity(int32_t pid) {
    const auto process = platform::Process::open(pid);
    AppIdentity identity = AppIdentity::fromToken(process ? process->auditToken() : std::nullopt);
    // Set after the identity is made, so the number is there even when the process could not be
    // opened and the identity came from no token.
    identity.pid = pid;
    return identity;
}

}  // namespace

ProxyWatch::Neighbours ProxyWatch::Neighbours::standard() {
    Neighbours services;
    services.ownAddresses = [] {
        auto addresses = TunnelGuard::interfaceAddresses();
        addresses.tunnel.merge(addresses.real);
        return addresses.tunnel;
    };
    services.resolveName = systemResolve;
    services.sandboxed = [] { return FilterEnvironment::current().sandboxed; };
    services.ownTeam = [] { return AppIdentity::ownTeam(); };
    services.listeners = tcpListeners;
    services.started = processStart;
    services.identify = processIdentity;
    services.ownsTunnel = [](const AppIdentity& app) { return TunnelOwners::shared().owns(app); };
    services.isAllowedClient = [](const std::string& name) { return FilterState::shared().isAllowedClient(name); };
    services.isTunnelApp = [](const AppIdentity& app) {
        return FilterState::shared().withLock([&](FilterState& state) { return state.isTunnelAppLocked(app); });
    };
    services.hasVPNTransport = [](const std::string& prefix) {
        return FilterState::shared().withLock([&](FilterState& state) { return state.hasVPNTransportLocked(prefix); });
    };
    services.isKnownClient = [](const std::string& name) {
        return FilterState::shared().withLock([&](FilterState& state) { return state.isKnownClientLocked(name); });
    };
    services.watchExit = platform::ProcessExitSource::make;
    return services;
}

}  // namespace fenwarden
