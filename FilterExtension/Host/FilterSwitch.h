#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "Platform/ContentFilter/FlowHostControl.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Logging/Logger.h"

namespace platform {
class FolderWatch;
}

namespace fenwarden {

// Runs the content filter while the saved filter configuration turns it on:
// reads "filter.json" of the configuration folder at start and whenever the
// folder changes, enables the host with a new provider when the configuration
// turns on, and disables it when the configuration turns off or goes away.
//
// Everything runs on `queue` (the main queue in the daemon); `start` and
// `stop` must be called there too.
class FilterSwitch : public std::enable_shared_from_this<FilterSwitch> {
public:
    // Told, on `queue`, each time the filter was turned on or off.
    using Changed = std::function<void(bool running)>;
    // Told once the start has ended, from whichever thread the host completes on.
    using Started = std::function<void()>;

    static std::shared_ptr<FilterSwitch> make(std::shared_ptr<platform::FlowHostControl> host,
                                              platform::FlowHostControl::ProviderMaker makeProvider,
                                              std::filesystem::path folder, platform::DispatchQueue queue,
                                              platform::Logger log, Changed changed = nullptr);

    // Watches the folder (making it when missing) and applies what it holds;
    // `started` is told once the filter's first start ended (whatever its
    // result, which is logged), or at once when the configuration is off.
    void start(Started started = nullptr);
    // Stops the filter for `reason` if it runs, and the watch; returns after
    // the provider's stop completed.
    void stop(platform::NEProviderStopReason reason);

    bool running() const { return isRunning; }

private:
    FilterSwitch(std::shared_ptr<platform::FlowHostControl> host, platform::FlowHostControl::ProviderMaker makeProvider,
                 std::filesystem::path folder, platform::DispatchQueue queue, platform::Logger log, Changed changed);

    void review(Started started = nullptr);
    void turnOn(Started started);
    void turnOff(platform::NEProviderStopReason reason);

    const std::shared_ptr<platform::FlowHostControl> host;
    const platform::FlowHostControl::ProviderMaker makeProvider;
    const std::filesystem::path folder;
    const platform::DispatchQueue queue;
    const platform::Logger log;
    const Changed changed;
    // On `queue` only.
    std::shared_ptr<platform::FolderWatch> watch;
    bool isRunning = false;
};

}  // namespace fenwarden
