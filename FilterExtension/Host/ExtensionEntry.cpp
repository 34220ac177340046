#include "FilterExtension/Host/ExtensionEntry.h"

#include <csignal>
#include <cstdlib>

#include "FenwardenFilter/FilterBase/FilterLog.h"
#include "FenwardenFilter/FilterState/ControlServer.h"
#include "FilterExtension/DNSProxy/DNSProxyProvider.h"
#include "FilterExtension/DNSProxy/DNSProxySwitch.h"
#include "FilterExtension/DNSProxy/FlowOwners.h"
#include "FilterExtension/Host/FilterDataProvider.h"
#include "FilterExtension/Host/FilterSwitch.h"
#include "FilterExtension/Host/FullFilter.h"
#include "FilterExtension/Host/IPCServer.h"
#include "FilterExtension/Records/ClientRequirement.h"
#include "FilterExtension/SiteWatch/RealNetworks.h"
#include "Platform/Dispatch/DispatchTimer.h"
#include "Platform/HTTP/URLParts.h"
#include "Platform/Signals/ServiceNotifier.h"
#include "Platform/Signals/SignalSource.h"
#include "Platform/Storage/Paths.h"
#include "Platform/Text/Text.h"

namespace fenwarden {
namespace {

constexpr const char* applicationIdentifier = "tech.tavrin.fenwarden";
// A third of the unit's watchdog time, so one late round is no restart.
constexpr double watchdogInterval = 10;

// The product's web site, the same build setting the application posts its reports to.
std::vector<std::string> ownServers() {
    const auto site = platform::parseURL(FENWARDEN_PRODUCT_SITE_URL);
    if (!site || !site->host) return {};
    return {platform::text::asciiLowercased(*site->host)};
}

}  // namespace

FilterEnvironment ExtensionEntry::environment() {
    return FilterEnvironment{
        "tech.tavrin.fenwarden",
        platform::Paths::shared().stateFolder(),
        ownServers(),
        false,
        clientRequirement(applicationIdentifier),
    };
}

void ExtensionEntry::start(std::shared_ptr<platform::FlowHostControl> host) {
    FilterEnvironment::configure(environment(), FullFilter::shared());
    installProbeRoutes();
    IPCServer::shared().server()->start();

    const platform::Logger& log = FilterLog::main();
    log.log("serving control calls");
    std::shared_ptr<FilterSwitch> filter;
    if (host) {
        filter = FilterSwitch::make(host, [] { return FilterDataProvider::make(); },
                                    platform::Paths::shared().configurationFolder(), platform::DispatchQueue::main(),
                                    log);
        // The service manager's start ends with the filter's: it then runs or has logged why not.
        platform::DispatchQueue::main().async([filter] { filter->start([] { platform::ServiceNotifier::ready(); }); });
    } else {
        log.log("no flow host on this machine: the filter stays stopped");
        platform::ServiceNotifier::ready();
    }
    // The DNS proxy follows its own saved configuration, with or without the filter.
    auto dnsProxy = DNSProxySwitch::make(platform::InterceptingDNSProxyHost::make(flowOwner, flowOwnerAtOnce),
                                         [] { return DNSProxyProvider::make(); },
                                         platform::Paths::shared().configurationFolder(),
                                         platform::DispatchQueue::main(), log);
    platform::DispatchQueue::main().async([dnsProxy] { dnsProxy->start(); });
    if (platform::ServiceNotifier::watchdogExpected()) keepWatchdogFed(host);

    // Never freed: the handler calls exit(), which must not tear it down under itself.
    static const auto* const terminations =
        new std::shared_ptr<platform::SignalSource>(platform::SignalSource::make(
            {SIGTERM, SIGINT}, platform::DispatchQueue::main(), [filter, dnsProxy](int) {
                platform::ServiceNotifier::stopping();
                IPCServer::shared().server()->stop();
                dnsProxy->stop(platform::NEProviderStopReason::userInitiated);
                if (filter) filter->stop(platform::NEProviderStopReason::userInitiated);
                std::exit(0);
            }));
    if (!*terminations) log.error("termination signals cannot be received");
}

void ExtensionEntry::keepWatchdogFed(std::shared_ptr<platform::FlowHostControl> host) {
    // Never freed, like the signal source: it lives as long as the main loop.
    static auto* const timer = new platform::DispatchTimer(platform::DispatchQueue::main(), [host] {
        if (!host || host->healthy()) platform::ServiceNotifier::alive();
    });
    timer->schedule(watchdogInterval, watchdogInterval);
}

}  // namespace fenwarden
