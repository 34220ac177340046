#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Fenwarden/PlatformUI/SavedConfigurations.h"
#include "Platform/Logging/Logger.h"
#include "Platform/Observation/Subscription.h"
#include "Platform/Time/Date.h"

namespace platform {
class Clock;
}

namespace fenwarden {

// The single keeper of the machine's DNS-proxy configuration: turns the
// filter's wish into saves and removals, one at a time, remembers what it
// last applied, waits a minute after a failure, puts the wanted state back
// when someone else changes it, and keeps it off while suspended. Main
// thread only.
class DNSProxyControl final : public std::enable_shared_from_this<DNSProxyControl> {
public:
    static std::shared_ptr<DNSProxyControl> make(SavedConfigurations& configurations, platform::Clock& clock);
    // The application's instance, on the system's configurations; never freed.
    static DNSProxyControl& shared();

    // The state the filter wants now.
    void set(bool on);
    // Keeps the configuration off from now on and removes it; `then`, when
    // given, runs once the configuration has settled.
    void suspend(std::function<void()> then = nullptr);
    // Ends a suspension and applies the wanted state again.
    void resume();

    platform::Logger logger{"tech.tavrin.fenwarden", "app"};
    std::optional<bool> applied;
    bool busy = false;
    std::optional<bool> next;
    bool wanted = false;
    bool suspended = false;
    std::optional<platform::Date> retryAt;
    std::vector<std::function<void()>> settled;

private:
    DNSProxyControl(SavedConfigurations& configurations, platform::Clock& clock);
    void start();
    void startRequest(bool on);
    void requestOn(const LoadedConfiguration& loaded);
    void requestOff(const LoadedConfiguration& loaded);
    void finish(std::optional<bool> result);
    void checkOutsideChange();

    SavedConfigurations& configurations;
    platform::Clock& clock;
    platform::Subscription changeObservation;
};

}  // namespace fenwarden
