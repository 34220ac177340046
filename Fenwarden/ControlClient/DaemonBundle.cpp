/*
 * Finds the daemon's Info.json and reads it: in the build tree when the paths give a built
 * resources folder, else under libexec, beside the executable's own folder.
 */
#include "Fenwarden/ControlClient/DaemonBundle.h"

#include "Platform/Storage/Paths.h"

namespace fenwarden {

std::filesystem::path DaemonBundle::manifestFile(const platform::Paths& paths) {
    if (const auto built = paths.builtResourcesFolder()) return built->parent_path() / "FilterExtension" / "Info.json";
    return paths.executable().parent_path().parent_path() / "libexec" / "fenwarden" / "Info.json";
}

std::optional<platform::BundleInfo> DaemonBundle::info(const platform::Paths& paths) {
    return platform::BundleInfo::read(manifestFile(paths));
}

}  // namespace fenwarden
