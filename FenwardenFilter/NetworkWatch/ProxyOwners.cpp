#include <algorithm>

#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "FenwardenFilter/FilterBase/FilterEnvironment.h"
#include "FenwardenFilter/FilterState/FilterState.h"
#include "FenwardenFilter/NetworkWatch/ProxyWatch.h"
#include "FenwardenFilter/ProgramIdentity/ProcessSockets.h"
#include "FenwardenFilter/ProgramIdentity/TunnelOwners.h"
#include "Platform/Processes/Process.h"
#include "Platform/Processes/ProcessExitSource.h"

namespace fenwarden {
namespace {

constexpr double firstLookGap = 10;
constexpr double longestLookGap = 600;

// The system resolver's numeric answers for a name, any family.
std::vector<std::string> systemResolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0) return {};
    std::vector<std::string> addresses;
    for (const addrinfo* result = results; result; result = result->ai_next) {
        if (!result->ai_addr) continue;
        char text[NI_MAXHOST];
        if (::getnameinfo(result->ai_addr, result->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
            addresses.emplace_back(text);
    }
    ::freeaddrinfo(results);
    return addresses;
}

std::map<uint16_t, std::set<int32_t>> tcpListeners(const std::set<uint16_t>& ports) {
    std::map<uint16_t, std::set<int32_t>> found;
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

std::optional<uint64_t> processStart(int32_t pid) {
    const auto process = platform::Process::open(pid);
    return process ? process->started() : std::nullopt;
}

AppIdentity processIdentity(int32_t pid) {
    const auto process = platform::Process::open(pid);
    AppIdentity identity = AppIdentity::fromToken(process ? process->auditToken() : std::nullopt);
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

ProxyWatch::Holder ProxyWatch::holder(const std::string& port, platform::Date now) {
    std::optional<Owner> owner;
    {
        std::lock_guard hold(lock);
        const auto found = owners.find(port);
        if (found != owners.end()) owner = found->second;
    }
    const bool alive = owner && owner->process.pid > 0 && neighbours.started(owner->process.pid) == owner->process.started;
    if (!alive) {
        bool look = false;
        {
            std::lock_guard hold(lock);
            look = shouldLookLocked(now);
        }
        if (look) lookOwners();
        return {Holder::Kind::unknown, std::nullopt};
    }
    const auto ownTeam = neighbours.ownTeam();
    if (ownTeam && owner->app.team == ownTeam) return {Holder::Kind::unknown, std::nullopt};
    const auto name = owner->app.key();
    if (!name) return {owner->signs ? Holder::Kind::unknown : Holder::Kind::program, std::nullopt};
    if (neighbours.isAllowedClient(*name)) return {Holder::Kind::client, name};
    if (owner->signs) return {Holder::Kind::unknown, std::nullopt};
    return {Holder::Kind::program, name};
}

bool ProxyWatch::shouldLookLocked(platform::Date now) {
    if (looking || (nextLook && now < *nextLook)) return false;
    nextLook = now.adding(lookGap);
    lookGap = std::min(lookGap * 2, longestLookGap);
    return true;
}

void ProxyWatch::lookOwners() {
    std::set<uint16_t> ports;
    {
        std::lock_guard hold(lock);
        looking = true;
        for (const auto& [entryKey, entry] : tables.entries) {
            if (entry.place != Place::loopback && entry.place != Place::ownAddress) continue;
            if (const auto number = portNumber(entry.pair.port)) ports.insert(*number);
        }
    }
    if (!ports.empty() && !neighbours.sandboxed()) {
        onQueue([this, ports] { scanOwners(ports); });
        return;
    }
    std::lock_guard hold(lock);
    looking = false;
}

void ProxyWatch::scanOwners(const std::set<uint16_t>& ports) {
    std::map<std::string, Owner> found;
    for (const auto& [port, pids] : neighbours.listeners(ports)) {
        if (pids.size() != 1 || *pids.begin() < 1) continue;
        const int32_t pid = *pids.begin();
        const auto started = neighbours.started(pid);
        if (!started) continue;
        Owner owner{{pid, *started}, neighbours.identify(pid), false};
        owner.signs = showsSigns(owner.app);
        found.emplace(std::to_string(port), std::move(owner));
    }
    {
        std::lock_guard hold(lock);
        owners = found;
        looking = false;
    }
    watchExits(found);
    if (found.empty()) return;
    std::string names;
    for (const auto& [port, owner] : found) {
        const auto name = owner.app.key();
        if (!name) continue;
        if (!names.empty()) names += ", ";
        names += *name;
    }
    log.log("proxy owners: %{private,mask.hash}s", names);
}

bool ProxyWatch::showsSigns(const AppIdentity& app) const {
    const bool apple = app.isAppleSigned();
    const bool root = app.euid == 0u;
    if (app.isTunnelProvider && !apple) return true;
    if (!app.isTunnelProvider && root && !apple && (neighbours.sandboxed() || neighbours.ownsTunnel(app))) return true;
    if (app.appCarriesTunnelProvider) return true;
    if (neighbours.isTunnelApp(app)) return true;
    const auto name = app.key();
    if (name && neighbours.hasVPNTransport(*name + " ")) return true;
    const auto ownTeam = neighbours.ownTeam();
    const bool ownTeamMember = ownTeam && app.team == ownTeam;
    return root && !apple && !ownTeamMember && name && neighbours.isKnownClient(*name);
}

void ProxyWatch::watchExits(const std::map<std::string, Owner>& found) {
    for (const auto& [port, owner] : found) {
        const auto process = owner.process;
        {
            std::lock_guard hold(lock);
            if (exits.contains(process.pid)) continue;
        }
        auto exited = [this, weak = std::weak_ptr<bool>(alive), process] {
            if (!weak.lock()) return;
            std::shared_ptr<platform::ProcessExitSource> source;
            {
                std::lock_guard hold(lock);
                const auto entry = exits.find(process.pid);
                if (entry != exits.end()) source = entry->second;
                forgetOwnerLocked(process.pid, process.started);
            }
            if (source) source->cancel();
            lookOwners();
        };
        auto source = neighbours.watchExit(process.pid, queue, std::move(exited));
        if (!source) continue;
        std::lock_guard hold(lock);
        exits.emplace(process.pid, std::move(source));
    }
}

void ProxyWatch::forgetOwnerLocked(int32_t pid, uint64_t started) {
    exits.erase(pid);
    std::erase_if(owners, [&](const auto& entry) {
        return entry.second.process.pid == pid && entry.second.process.started == started;
    });
    nextLook.reset();
    lookGap = firstLookGap;
}

}  // namespace fenwarden
