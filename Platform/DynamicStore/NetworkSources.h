#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/DynamicStore/DynamicStore.h"

namespace platform {

class BusConnection;
class DNSSource;
class ProxyEnvironmentSource;
class ServiceSource;

// The Linux sources of the store's network settings: DNS servers, network
// services and proxies. Each reads once when started and renews itself on
// one queue, "network sources", until the sources are dropped.
class NetworkSources {
public:
    struct Places {
        std::filesystem::path resolvConf = "/etc/resolv.conf";
        std::filesystem::path environment = "/etc/environment";
        std::optional<std::string> busAddress;  // none: the system bus
    };

    NetworkSources(DynamicStore& store, const Places& places);
    ~NetworkSources();

    // Starts the system's sources for the process's life, once; the later
    // calls get the same sources.
    static NetworkSources& start(DynamicStore& store);

private:
    const DispatchQueue queue{"network sources"};
    std::shared_ptr<BusConnection> bus;
    std::shared_ptr<DNSSource> dns;
    std::shared_ptr<ServiceSource> services;
    std::shared_ptr<ProxyEnvironmentSource> proxies;
};

}  // namespace platform
