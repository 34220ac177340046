#pragma once

#include <memory>

#include "FenwardenFilter/FilterState/FilterEnvironment.h"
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
class ExtensionEntry {
public:
    // The daemon's environment: its log subsystem, the state folder, the
    // product's own servers (a build setting) and the requirement that
    // control clients meet.
    static FilterEnvironment environment();

    // Steps on the main thread before the main loop runs. Without a host the
    // daemon logs why and serves control calls only.
    static void start(std::shared_ptr<platform::FlowHostControl> host);
};

}  // namespace fenwarden
