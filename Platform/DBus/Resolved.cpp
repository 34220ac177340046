#include "Platform/DBus/Resolved.h"

#include <cerrno>

#include <systemd/sd-bus.h>

namespace platform {
namespace {

constexpr const char* managerPath = "/org/freedesktop/resolve1";
constexpr const char* managerInterface = "org.freedesktop.resolve1.Manager";

}  // namespace

Resolved::Resolved(const std::optional<std::string>& busAddress)
    : bus(BusConnection::open(busAddress, DispatchQueue("resolved"))) {}

Resolved& Resolved::system() {
    static Resolved* const instance = new Resolved(std::nullopt);  // lives as long as the process
    return *instance;
}

bool Resolved::running() const {
    if (!bus) return false;
    bool owned = false;
    bus->run([&](sd_bus* connection) { owned = BusConnection::hasOwner(connection, serviceName); });
    return owned;
}

int Resolved::flushCaches() const {
    if (!bus) return ENOTCONN;
    int result = 0;
    bus->run([&](sd_bus* connection) {
        if (!BusConnection::hasOwner(connection, serviceName)) {
            result = ENOTCONN;
            return;
        }
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const int called =
            sd_bus_call_method(connection, serviceName, managerPath, managerInterface, "FlushCaches", &error, &reply, "");
        result = called < 0 ? -called : 0;
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
    });
    return result;
}

}  // namespace platform
