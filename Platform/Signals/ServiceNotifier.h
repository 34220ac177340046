#pragma once

namespace platform {

// Tells the service manager that started the process how it fares, through
// $NOTIFY_SOCKET; nothing happens when the process was started otherwise.
// Callable from any thread.
class ServiceNotifier {
public:
    // The service serves: the manager's start ends.
    static void ready();
    // The service is on its way out.
    static void stopping();
    // The service is alive and well; the manager ends it when this stops
    // coming within its watchdog time.
    static void alive();
    // Whether the manager watches this process with a watchdog.
    static bool watchdogExpected();
};

}  // namespace platform
