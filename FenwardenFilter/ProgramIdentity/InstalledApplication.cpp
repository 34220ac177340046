/*
 * Follows the install prefix in the manifest beside the daemon's program to the application, and
 * gives out its identifier only when both carry the same team.
 */
#include "FenwardenFilter/ProgramIdentity/InstalledApplication.h"

#include "Platform/Identity/CodeIdentity.h"
#include "Platform/Storage/BundleInfo.h"

namespace fenwarden {

namespace {

constexpr const char* applicationProgram = "bin/fenwarden";

}  // namespace

std::optional<std::string> InstalledApplication::bundleOf(const platform::CodeIdentity& daemon) {
    if (!daemon.team) return std::nullopt;
    const auto folder = daemon.path.parent_path();
    const auto manifest = platform::BundleInfo::read(folder / "Info.json");
    if (!manifest || !manifest->installPrefix) return std::nullopt;
    // A relative prefix counts from the daemon's folder; an absolute one replaces that folder.
    const auto application = platform::CodeIdentity::ofFile(folder / *manifest->installPrefix / applicationProgram);
    if (!application || application->team != daemon.team) return std::nullopt;
    return application->identifier;
}

}  // namespace fenwarden
