// The tunnel owners' standard neighbours: the system's tunnel interfaces,
// sockets and processes, and the shared filter state. They reach up to the
// network watch and the filter state, so they are put together here.

#include "FenwardenFilter/ProgramIdentity/TunnelOwners.h"

#include <cerrno>
#include <csignal>

#include <net/if.h>

#include "FenwardenFilter/FilterState/FilterState.h"
#include "FenwardenFilter/NetworkWatch/Interfaces.h"
#include "FenwardenFilter/ProgramIdentity/ProcessSockets.h"
#include "FenwardenFilter/ProgramIdentity/ProgramFiles.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {

// Builds a text that changes whenever the tunnels do, such as "tun0#5 wg0#7". The index is
// included because an interface removed and created again under its old name usually gets a new
// one. Empty means no tunnels, or that the interfaces could not be listed.
std::string TunnelOwners::systemTunnelNames() {
    struct if_nameindex* list = ::if_nameindex();
    if (!list) return {};
    std::string fingerprint;
    // The array has no length; an entry with index 0 and no name ends it.
    for (const struct if_nameindex* entry = list; entry->if_index != 0 && entry->if_name; ++entry) {
        const std::string name = entry->if_name;
        if (Interfaces::shared().kind(name) != platform::netlink::LinkKind::tunnel) continue;
        if (!fingerprint.empty()) fingerprint += " ";
        fingerprint += name + "#" + std::to_string(entry->if_index);
    }
    ::if_freenameindex(list);
    return fingerprint;
}

TunnelOwners::Neighbours TunnelOwners::standardNeighbours() {
    Neighbours neighbours;
    neighbours.tunnelNames = systemTunnelNames;
    // One snapshot is used for all processes. Numbers below 2 are left out, while a process
    // without sockets still gets an entry with an empty list.
    neighbours.sockets = [] {
        const auto snapshot = platform::SocketSnapshot::take();
        std::vector<std::pair<int32_t, std::vector<platform::SocketRecord>>> all;
        for (const int32_t pid : ProcessSockets::allPIDs()) {
            if (pid >= 2) all.emplace_back(pid, ProcessSockets::sockets(pid, &snapshot));
        }
        return all;
    };
    neighbours.identify = [](int32_t pid, std::optional<uint32_t> euid) {
        return identifyRunning(pid, euid, ProgramFiles::shared());
    };
    // Signal 0 delivers nothing and only tests the number. A refusal such as EPERM still proves
    // that the process exists, so ESRCH alone counts as gone; errno is read only after kill has
    // failed.
    neighbours.exists = [](int32_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; };
    neighbours.clientEndpoints = [] { return FilterState::shared().clientEndpoints(); };
    neighbours.noteTunnelHolders = [](const std::vector<Owner>& owners) {
        FilterState::shared().noteTunnelHolders(owners);
    };
    // The current date is added here, so the tunnel owners need not supply one.
    neighbours.forgetOldEndpoints = [](const std::set<std::string>& endpoints, const std::set<std::string>& programs) {
        FilterState::shared().forgetOldEndpoints(endpoints, programs, platform::Clock::current().now());
    };
    return neighbours;
}

}  // namespace fenwarden
