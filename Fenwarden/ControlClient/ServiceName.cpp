/*
 * Finds the name under which the daemon's control service is reached, preferring the manifest's
 * own entry and building one when the manifest or its entry is missing.
 */
#include "Fenwarden/ControlClient/ServiceName.h"

#include "Fenwarden/ControlClient/DaemonBundle.h"
#include "FilterExtension/Records/SavedConfiguration.h"
#include "Platform/Identity/CodeIdentity.h"
#include "Platform/Storage/Paths.h"

namespace fenwarden {

std::string machServiceName(const std::optional<platform::BundleInfo>& daemonManifest, std::string_view team) {
    if (daemonManifest && daemonManifest->machServiceName) return *daemonManifest->machServiceName;
    return std::string(team) + "." + std::string(SavedConfiguration::providerIdentifier);
}

const std::string& filterMachServiceName() {
    // Initialised once even if several threads call first; a manifest changed later has no effect
    // until restart.
    static const std::string name = machServiceName(DaemonBundle::info(platform::Paths::shared()),
                                                    platform::CodeIdentity::ownTeamIdentifier());
    return name;
}

}  // namespace fenwarden
