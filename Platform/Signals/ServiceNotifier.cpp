/*
 * Sends state messages to the service manager through libsystemd and drops the results, so a
 * caller never learns of a failed notification.
 */
#include "Platform/Signals/ServiceNotifier.h"

#include <cstdint>

#include <systemd/sd-daemon.h>

namespace platform {

void ServiceNotifier::ready() { sd_notify(0, "READY=1"); }

void ServiceNotifier::stopping() { sd_notify(0, "STOPPING=1"); }

void ServiceNotifier::alive() { sd_notify(0, "WATCHDOG=1"); }

bool ServiceNotifier::watchdogExpected() {
    uint64_t interval = 0;
    // A negative answer is an error and counts as no watchdog, like 0.
    return sd_watchdog_enabled(0, &interval) > 0;
}

}  // namespace platform
