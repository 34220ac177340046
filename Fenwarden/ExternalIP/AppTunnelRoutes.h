#pragma once

// What "through the tunnel" means for the application's own probes: the
// interface of the kernel's route to a public address, when that link is a
// tunnel. The application never measures past the tunnels itself (the
// daemon does), so it names no real network.

#include <optional>
#include <string>

#include "FilterExtension/Records/SiteProbe/SiteProbe.h"

namespace fenwarden {

class AppTunnelRoutes final : public SiteProbe::TunnelRoutes {
public:
    std::optional<std::string> firstRealNetwork() override { return std::nullopt; }
    std::optional<std::string> defaultTunnel() override;
};

// Gives the probes of this process the application's routes.
void installAppTunnelRoutes();

}  // namespace fenwarden
