// Which local addresses belong to the tunnel, kept in the guard and followed
// through the routing socket: the allow rules name them and the drop rules
// cut them out of the guarded space.

#include <net/if.h>

#include <algorithm>

#include "FenwardenFilter/SystemRules/TunnelGuard.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {
namespace {

class SystemNetwork final : public TunnelGuard::Network {
public:
    TunnelGuard::Addresses interfaceAddresses() override { return TunnelGuard::interfaceAddresses(); }
    void listen(RoutingSocket::Listener listener) override { RoutingSocket::shared().listen(std::move(listener)); }
};

bool counts(const IPNetwork& host) {
    if (!host.v6()) return host.bytes()[0] != 0 && host.bytes()[0] != 127;
    const auto& ranges = TunnelGuard::baseRanges();
    return std::any_of(ranges.begin(), ranges.end(), [&](const IPNetwork& range) { return range.contains(host); });
}

// Drops the times, which move on with every address message, so that a comparison sees only
// addresses that came or went.
std::set<std::string> keysOf(const std::map<std::string, double>& tunnels) {
    std::set<std::string> keys;
    for (const auto& [address, at] : tunnels) keys.insert(address);
    return keys;
}

}  // namespace

TunnelGuard::Network& TunnelGuard::Network::system() {
    static SystemNetwork network;
    return network;
}

TunnelGuard::Addresses TunnelGuard::addressesOf(const std::vector<Interfaces::Entry>& entries,
                                                RealNetworkCheck& check) {
    Addresses addresses;
    for (const auto& entry : entries) {
        if (!entry.bytes || (entry.flags & IFF_LOOPBACK)) continue;
        // The full length of the address as prefix makes it a single host: 4 bytes give 32, 16
        // bytes give 128.
        const auto host = IPNetwork::fromBytes(*entry.bytes, int(entry.bytes->size()) * 8);
        if (!host || !counts(*host)) continue;
        (check.isRealNetwork(entry.name) ? addresses.real : addresses.tunnel).insert(host->address());
    }
    return addresses;
}

TunnelGuard::Addresses TunnelGuard::interfaceAddresses() {
    return addressesOf(Interfaces::snapshot(), Interfaces::shared());
}

// The order decides conflicts: an address present now gets the new time over a kept one, and a
// real address is removed last, so it wins over both. With `keep`, an address last seen at 1000 is
// still there at uptime 1599 and gone at 1600.
std::map<std::string, double> TunnelGuard::freshTunnels(const std::map<std::string, double>& tunnels,
                                                        const std::set<std::string>& tunnel,
                                                        const std::set<std::string>& real, bool keep, double uptime) {
    std::map<std::string, double> fresh;
    if (keep) {
        for (const auto& [address, at] : tunnels) {
            if (uptime - at < tunnelKeep) fresh.emplace(address, at);
        }
    }
    for (const auto& address : tunnel) fresh[address] = uptime;
    for (const auto& address : real) fresh.erase(address);
    return fresh;
}

// A later call replaces the listeners and starts the recent tunnels afresh from the present
// addresses, but does not register with the network a second time.
void TunnelGuard::watchRoutes(Listeners installed) {
    bool first;
    {
        std::lock_guard guard(lock);
        const auto addresses = network.interfaceAddresses();
        tunnels = freshTunnels({}, addresses.tunnel, addresses.real, false, platform::Clock::current().uptime());
        tunnelAddresses = addresses.tunnel;
        realAddresses = addresses.real;
        listeners = std::move(installed);
        first = !watching;
        watching = true;
    }
    if (first) network.listen([this](const RoutingSocket::Message& message) { routeMessage(message); });
}

void TunnelGuard::routeMessage(const RoutingSocket::Message& message) {
    if (!message.lost && !message.isAddress()) return;
    const auto addresses = network.interfaceAddresses();
    const double uptime = platform::Clock::current().uptime();
    bool networkChanged;
    Listeners told;
    {
        std::lock_guard guard(lock);
        // A lost message counts as a change even when both sets look the same, because an address
        // may have gone and come back unnoticed.
        networkChanged = message.lost || addresses.tunnel != tunnelAddresses || addresses.real != realAddresses;
        if (addresses.tunnel != tunnelAddresses) {
            tunnelAddresses = addresses.tunnel;
            tunnelsChangedAt = uptime;
            ++epoch;
        }
        realAddresses = addresses.real;
        told = listeners;
    }
    // Called from the copy taken under the lock, with the lock released: the mutex is not
    // recursive, so a listener calling back into the guard would otherwise block.
    if (networkChanged && told.network) told.network();

    bool recentChanged;
    {
        std::lock_guard guard(lock);
        // Asked again after the network listener has run, so targets it added or removed are seen.
        // With nothing guarded, old tunnel addresses are forgotten at once and `changed` stays
        // silent.
        const bool guarded = guardsAnyLocked();
        auto fresh = freshTunnels(tunnels, addresses.tunnel, addresses.real, guarded, uptime);
        recentChanged = guarded && keysOf(fresh) != keysOf(tunnels);
        tunnels = std::move(fresh);
    }
    if (recentChanged && told.changed) told.changed();
}

bool TunnelGuard::hasTunnel() {
    std::lock_guard guard(lock);
    return !tunnelAddresses.empty();
}

}  // namespace fenwarden
