#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "Platform/AppProxy/DNSProxyHost.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Logging/Logger.h"

namespace platform {
class FolderWatch;
}

namespace fenwarden {

// Runs the DNS proxy while the saved DNS-proxy configuration ("dns-proxy.json"
// of the configuration folder) is enabled for our provider: reads it at start
// and whenever the folder changes; a configuration that turns off stops the
// proxy as disabled, one that goes away as removed.
//
// Everything runs on `queue`; `start` and `stop` must be called there too.
class DNSProxySwitch : public std::enable_shared_from_this<DNSProxySwitch> {
public:
    using ProviderMaker = std::function<std::shared_ptr<platform::NEDNSProxyProvider>()>;

    static std::shared_ptr<DNSProxySwitch> make(std::shared_ptr<platform::DNSProxyHost> host, ProviderMaker makeProvider,
                                                std::filesystem::path folder, platform::DispatchQueue queue,
                                                platform::Logger log);

    void start();
    // Stops the proxy for `reason` if it runs, and the watch.
    void stop(platform::NEProviderStopReason reason);

    bool running() const { return isRunning; }

private:
    DNSProxySwitch(std::shared_ptr<platform::DNSProxyHost> host, ProviderMaker makeProvider,
                   std::filesystem::path folder, platform::DispatchQueue queue, platform::Logger log);

    void review();

    const std::shared_ptr<platform::DNSProxyHost> host;
    const ProviderMaker makeProvider;
    const std::filesystem::path folder;
    const platform::DispatchQueue queue;
    const platform::Logger log;
    // On `queue` only.
    std::shared_ptr<platform::FolderWatch> watch;
    bool isRunning = false;
};

}  // namespace fenwarden
