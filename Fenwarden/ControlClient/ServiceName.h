#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Storage/BundleInfo.h"

namespace fenwarden {

// The control service of the daemon that came with this application: its
// manifest's "NetworkExtension" → "NEMachServiceName", else the team
// identifier, a dot and the daemon's bundle identifier.
std::string machServiceName(const std::optional<platform::BundleInfo>& daemonManifest, std::string_view team);

// The name for this process, worked out once on first use.
const std::string& filterMachServiceName();

}  // namespace fenwarden
