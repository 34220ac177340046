#pragma once

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Support/TemporaryFolder.h"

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

// Runs `check` over a scratch home in a folder of its own, removes the folder
// and ends the process with the check's answer as its status: for a child
// process (a death test) whose shared objects must touch nothing of its
// parent's, and which cannot end through destructors.
[[noreturn]] inline void exitWithCheckInScratchHome(std::string_view name, const std::function<int()>& check) {
    int status = 1;
    {
        TemporaryFolder home(name);
        useScratchHome(home.path().string());
        status = check();
    }
    std::_Exit(status);
}

}  // namespace testsupport
