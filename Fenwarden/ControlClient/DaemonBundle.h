#pragma once

#include <filesystem>
#include <optional>

#include "Platform/Storage/BundleInfo.h"

namespace platform {
class Paths;
}

namespace fenwarden {

// The daemon that came with this application: its manifest in
// <prefix>/libexec/fenwarden/ beside an installed application in
// <prefix>/bin/, or in the build tree's daemon folder.
struct DaemonBundle {
    static std::filesystem::path manifestFile(const platform::Paths& paths);
    // Empty when there is no such manifest or it is not one JSON object.
    static std::optional<platform::BundleInfo> info(const platform::Paths& paths);
};

}  // namespace fenwarden
