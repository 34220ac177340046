#pragma once

#include <optional>
#include <string>
#include <utility>

namespace fenwarden {

// The system's network settings. Only the question the filter state asks is
// declared so far; reading the system's own VPN connections belongs to the
// network watch issue, so until then none is found.
struct NetworkSettings {
    NetworkSettings() = delete;

    // When the primary network service is a VPN of the system itself: its key
    // ("macos:" and the service identifier) and its name (the user's name for
    // it, else its interface type). None otherwise or when the settings
    // cannot be read.
    static std::optional<std::pair<std::string, std::string>> nativeVPNs();
};

}  // namespace fenwarden
