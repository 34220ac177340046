/*
 * Finds the interface that the application's probes count as the tunnel, and registers that answer
 * with SiteProbe. The routed link is only an index, so it is looked up in a dump of the links to
 * get its kind and name.
 */
#include "Fenwarden/ExternalIP/AppTunnelRoutes.h"

#include <memory>

#include "Platform/Netlink/LinkKind.h"
#include "Platform/Netlink/NetlinkSocket.h"
#include "Platform/Network/NWPathMonitor.h"

namespace fenwarden {

std::optional<std::string> AppTunnelRoutes::defaultTunnel() {
    const auto routed = platform::routedLink();
    if (!routed) return std::nullopt;
    const auto links = platform::netlink::dumpLinks();
    if (!links) return std::nullopt;
    for (const auto& link : *links) {
        if (link.index != *routed) continue;
        const auto kind = platform::netlink::classifyLink(link, platform::netlink::LinkTypeHints::system());
        if (kind == platform::netlink::LinkKind::tunnel) return link.name;
        // The routed link was found but is no tunnel; indexes are unique, so searching on is
        // pointless.
        return std::nullopt;
    }
    return std::nullopt;
}

void installAppTunnelRoutes() { SiteProbe::setTunnelRoutes(std::make_shared<AppTunnelRoutes>()); }

}  // namespace fenwarden
