#pragma once

#include <optional>
#include <string>

namespace platform {
struct CodeIdentity;
}

namespace fenwarden {

// The application installed with the daemon: the program "bin/fenwarden"
// under the prefix the daemon's "Info.json" names ("InstallPrefix").
struct InstalledApplication {
    InstalledApplication() = delete;

    // The application's bundle identifier, when it carries the daemon's team;
    // none for a daemon without a team, a manifest without a prefix, or an
    // application that is missing or of another maker.
    static std::optional<std::string> bundleOf(const platform::CodeIdentity& daemon);
};

}  // namespace fenwarden
