#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Platform/DBus/BusConnection.h"

namespace platform {

// The system resolver service (systemd-resolved) as seen over D-Bus.
// Every call is a failure when the bus cannot be reached or the service's
// name has no owner. Thread-safe: calls run on the connection's queue.
class Resolved {
public:
    static constexpr const char* serviceName = "org.freedesktop.resolve1";

    // Over the system bus, or the bus at `busAddress`.
    explicit Resolved(const std::optional<std::string>& busAddress);
    // Over the system bus, made at first use.
    static Resolved& system();

    bool running() const;
    // 0, or the errno of the failed call (ENOTCONN without the service).
    int flushCaches() const;

private:
    std::shared_ptr<BusConnection> bus;
};

}  // namespace platform
