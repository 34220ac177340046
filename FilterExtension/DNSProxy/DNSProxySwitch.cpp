/*
 * Turns the DNS proxy on or off by comparing the saved configuration with `isRunning`. Starting
 * sets up a folder watch whose events lead to `review`, which enables a newly made provider or
 * disables the host. Stopping ends the watch first and then the proxy. `isRunning` and `watch`
 * change without a lock, so these calls depend on sharing one queue.
 */
#include "FilterExtension/DNSProxy/DNSProxySwitch.h"

#include <utility>

#include "FilterExtension/Records/SavedConfiguration.h"
#include "Platform/FileEvents/FolderWatch.h"
#include "Platform/Storage/Files.h"

namespace fenwarden {

std::shared_ptr<DNSProxySwitch> DNSProxySwitch::make(std::shared_ptr<platform::DNSProxyHost> host,
                                                     ProviderMaker makeProvider, std::filesystem::path folder,
                                                     platform::DispatchQueue queue, platform::Logger log) {
    return std::shared_ptr<DNSProxySwitch>(
        new DNSProxySwitch(std::move(host), std::move(makeProvider), std::move(folder), std::move(queue), std::move(log)));
}

DNSProxySwitch::DNSProxySwitch(std::shared_ptr<platform::DNSProxyHost> host, ProviderMaker makeProvider,
                               std::filesystem::path folder, platform::DispatchQueue queue, platform::Logger log)
    : host(std::move(host)),
      makeProvider(std::move(makeProvider)),
      folder(std::move(folder)),
      queue(std::move(queue)),
      log(std::move(log)) {}

void DNSProxySwitch::start() {
    // Root writes the configurations; everyone may read them.
    if (!std::filesystem::is_directory(folder)) platform::makeFolder(folder, 0755);
    // The switch owns the watch, so the callback holds the switch weakly and does nothing once it
    // is gone.
    watch = platform::FolderWatch::make(folder, queue, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->review();
    });
    if (!watch) log.error("DNS-proxy configuration folder %{public}s cannot be watched", folder.native());
    // Read after the watch is set up: a change falling between an earlier read and the watch would
    // be missed.
    review();
}

void DNSProxySwitch::stop(platform::NEProviderStopReason reason) {
    if (watch) std::exchange(watch, nullptr)->cancel();
    if (!isRunning) return;
    isRunning = false;
    host->disable(reason);
}

void DNSProxySwitch::review() {
    const auto path = folder / SavedConfiguration::dnsProxyFile;
    const auto saved = SavedConfiguration::read(path);
    const bool wanted = saved && saved->enablesProvider();
    // The folder can change without changing the answer, so a rewrite that leaves the
    // configuration enabled keeps the running provider.
    if (wanted == isRunning) return;
    isRunning = wanted;
    if (wanted) {
        log.log("DNS-proxy configuration enabled: starting the DNS proxy");
        host->enable(makeProvider(), [log = log](std::optional<int> error) {
            if (error) log.error("the DNS proxy failed to start: errno %d", *error);
        });
        return;
    }
    // A file that is present but yields no configuration counts as disabled, not removed.
    host->disable(std::filesystem::exists(path) ? platform::NEProviderStopReason::configurationDisabled
                                                : platform::NEProviderStopReason::configurationRemoved);
}

}  // namespace fenwarden
