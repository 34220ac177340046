#pragma once

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Points the process's home, XDG folders, daemon sockets and session bus
// below `base`, for a child process that starts the application's own
// shared objects.
inline void useScratchHome(const std::string& base) {
    const std::vector<std::pair<const char*, std::string>> environment{
        {"HOME", base},
        {"XDG_CONFIG_HOME", base + "/config"},
        {"XDG_DATA_HOME", base + "/data"},
        {"XDG_CACHE_HOME", base + "/cache"},
        {"XDG_RUNTIME_DIR", base + "/run"},
        {"FENWARDEN_RUNTIME_DIR", base + "/no-daemon"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + base + "/none"},
    };
    for (const auto& [name, value] : environment) setenv(name, value.c_str(), 1);
}

}  // namespace testsupport
