#pragma once

// The daemon's measurement of a site's exit on the physical network, as a
// site check uses it: only the address counts, and a daemon that never
// answers must not hold the pass, and with it every later pass, forever.

#include <string>

#include "Fenwarden/ExternalIP/SiteMeasurement.h"

namespace fenwarden {

class FilterController;

// How long a site check waits for the daemon's answer, in seconds.
inline constexpr double daemonAnswerTime = 30;

// Asks `controller` on the main queue; `done` runs once on the main queue
// with the answer's address, or none for no answer, a lost connection, or
// silence for `daemonAnswerTime` seconds. The controller must outlive the
// wait.
void askDaemonAddress(FilterController& controller, const std::string& host, const std::string& echo,
                      AddressAnswer done);

}  // namespace fenwarden
