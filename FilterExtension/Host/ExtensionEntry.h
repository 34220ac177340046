#pragma once

#include <memory>

#include "FenwardenFilter/FilterBase/FilterEnvironment.h"
#include "Platform/ContentFilter/FlowHostControl.h"

namespace platform {
class SignalSource;
}

namespace fenwarden {

class FilterSwitch;

// The daemon's start-up after the signals are blocked: configures the filter
// core, opens the control listener, and runs the content filter through
// `host` while its saved configuration is on. A termination signal stops the
// filter and ends the process with status 0.
//
// The service manager hears of it: ready once the listener is open and the
// filter's first start ended, stopping at a termination signal, and alive
// every ten seconds from the main loop while the host is healthy.
class ExtensionEntry {
public:
    // The daemon's environment: its log subsystem, the state folder, the
    // product's own server (the host of the product's web site, a build
    // setting) and the requirement that control clients meet.
    static FilterEnvironment environment();

    // Steps on the main thread before the main loop runs. Without a host the
    // daemon logs why and serves control calls only.
    static void start(std::shared_ptr<platform::FlowHostControl> host);

private:
    static void keepWatchdogFed(std::shared_ptr<platform::FlowHostControl> host);
};

}  // namespace fenwarden
