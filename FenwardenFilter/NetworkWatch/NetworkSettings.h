#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace fenwarden {

// The system's network settings. Only what the filter state and the flow
// filter use is declared so far; reading the system's own VPN connections
// belongs to the network watch issue, so until then none is found and the
// change callback is never called.
struct NetworkSettings {
    NetworkSettings() = delete;

    // When the primary network service is a VPN of the system itself: its key
    // ("macos:" and the service identifier) and its name (the user's name for
    // it, else its interface type). None otherwise or when the settings
    // cannot be read.
    static std::optional<std::pair<std::string, std::string>> nativeVPNs();

    // Sets, under the settings' lock, what is called when the system's own VPN
    // changes (replacing the earlier callback).
    static void setNativeChanged(std::function<void()> nativeChanged);
};

}  // namespace fenwarden
