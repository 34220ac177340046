#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/DynamicStore/DynamicStore.h"
#include "Platform/Logging/Logger.h"

namespace fenwarden {

class ProxyWatch;

// Follows the dynamic store for three facts: the addresses of every DNS
// server the system knows, those of the global servers, and whether a VPN
// connection of the system's own kinds is configured. Every change of a
// watched key re-reads them all, hands the global proxy settings to the
// proxy watch and, when the own-VPN fact changed, calls `nativeChanged`.
//
// Thread-safe. `lock` guards the sets, the flag and the callback; a refresh
// builds its sets without it, and calls the proxy watch and the callback
// after unlocking.
class NetworkSettings {
public:
    using LiveInterfaces = std::function<std::set<std::string>()>;

    // Watches `store` (none: the watch stays silent, with empty sets) and
    // runs the first refresh on the calling thread.
    NetworkSettings(platform::DynamicStore* store, ProxyWatch& proxies, LiveInterfaces liveInterfaces,
                    platform::Logger log);
    NetworkSettings(const NetworkSettings&) = delete;
    NetworkSettings& operator=(const NetworkSettings&) = delete;

    // The process's watch: starts the store's Linux sources, which read once
    // before the first refresh.
    static NetworkSettings& shared();

    // Re-reads everything.
    void refresh();

    // Whether a canonical address is a known DNS server, a global one.
    bool isServer(const std::string& address) const;
    bool isGlobalServer(const std::string& address) const;
    std::set<std::string> servers() const;
    std::set<std::string> globalServers() const;
    // A VPN connection of the system's own kinds is configured.
    bool native() const;

    // Replaces what is called after `native` changed.
    void setNativeChanged(std::function<void()> callback);

    // When the primary IPv4 service is the system's own VPN: its identifier
    // ("system:" and the service's) and display name.
    static std::optional<std::pair<std::string, std::string>> primaryNativeVPN();
    static std::optional<std::pair<std::string, std::string>> primaryNativeVPN(const platform::DynamicStore& store);
    // Whether an interface "Type" and optional "SubType" are the system's own
    // VPN as the primary service counts it (any "PPP" does).
    static bool isNativeVPN(std::string_view type, const std::optional<std::string>& subType);

private:
    const std::unique_ptr<platform::DynamicStore::Session> session;
    ProxyWatch& proxies;
    const LiveInterfaces liveInterfaces;
    const platform::Logger log;
    const platform::DispatchQueue queue{"network settings"};

    mutable std::mutex lock;
    std::set<std::string> serverSet;
    std::set<std::string> globalServerSet;
    bool nativeFlag = false;
    std::function<void()> nativeChanged = [] {};
};

// The names of the interfaces that are up and carry an address.
std::set<std::string> liveInterfaces();

}  // namespace fenwarden
