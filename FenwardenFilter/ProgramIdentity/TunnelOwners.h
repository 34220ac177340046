#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "FenwardenFilter/ProgramIdentity/AppIdentity.h"
#include "FenwardenFilter/ProgramIdentity/ProcessInstance.h"
#include "FenwardenFilter/ProgramIdentity/ProcessTable.h"
#include "Platform/Processes/SocketSnapshot.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {

class ProgramFiles;

// The programs that hold tunnel devices (a tun descriptor or /dev/ppp), so a
// root process can be told apart as a program of the secure connection.
// Scans walk the sockets of every process and are rate-limited: the tunnel
// interfaces are compared at most once a second; a scan follows a change of
// them or an owner's exit, or a last scan older than the caller's maximum
// age; a question about a process that is not an owner forces one scan per
// process instance when the last is older than 10 s. Kernel WireGuard and
// xfrm tunnels have no owning process and are never found here.
//
// Locks: `scanning` serialises refreshes and scans and is taken before
// `lock` and before the filter state's locks; `lock` guards `owners`,
// `identities`, `lookedFor` and `scannedAt` and is never held across a call
// out.
class TunnelOwners {
public:
    struct Owner {
        int32_t pid = 0;
        std::optional<std::string> bundle;
        std::optional<std::string> team;
        std::optional<std::string> identifier;
        std::optional<std::string> path;
        std::optional<std::string> signer;

        bool operator==(const Owner&) const = default;
    };

    // What a scan asks of the system and tells the filter state.
    struct Neighbours {
        // "name#index" of the tunnel interfaces, in the system's order.
        std::function<std::string()> tunnelNames;
        // Every process's sockets from one snapshot of the kernel's table.
        std::function<std::vector<std::pair<int32_t, std::vector<platform::SocketRecord>>>()> sockets;
        // The identity of a running process.
        std::function<AppIdentity(int32_t pid, std::optional<uint32_t> euid)> identify;
        // Whether a process id still exists (signal 0 not failing with ESRCH).
        std::function<bool(int32_t pid)> exists;
        std::function<std::set<std::string>()> clientEndpoints;
        std::function<void(const std::vector<Owner>&)> noteTunnelHolders;
        std::function<void(const std::set<std::string>& endpoints, const std::set<std::string>& programs)>
            forgetOldEndpoints;
    };

    static constexpr double lookAgainAfter = 10;
    static constexpr size_t lookedForBound = 1024;

    TunnelOwners(const ProcessTable& table, Neighbours neighbours);
    // Without collaborators: never scans, finds no owners (for fakes).
    TunnelOwners() = default;
    virtual ~TunnelOwners() = default;

    static TunnelOwners& shared();
    // Put together in FilterAssembly: they reach up to the filter state.
    static Neighbours standardNeighbours();

    // Scans when the rules above say so, with `scanning` held throughout;
    // `process` is the instance on whose account it is made, if any.
    virtual void refresh(std::optional<ProcessInstance> process, double maxAge);
    // The same refresh, skipped when another one is running; answers whether it ran.
    virtual bool refreshUnlessScanning(std::optional<ProcessInstance> process, double maxAge);
    // A copy of the current owners, taken under `lock`.
    virtual std::vector<Owner> currentOwners() const;
    // Whether the program owns a tunnel; may scan, and may wait for a scan.
    virtual bool owns(const std::optional<AppIdentity>& identity);

    // The first owner matching by pid, else by bundle, else (the identity
    // having no bundle) by team.
    static bool matches(const AppIdentity& identity, const std::vector<Owner>& owners);
    // The identity of a running process, read from its executable.
    static AppIdentity identifyRunning(int32_t pid, std::optional<uint32_t> euid, ProgramFiles& files);
    // "name#index" of the interfaces the classifier calls tunnels; beside the
    // standard neighbours in FilterAssembly, as it asks the network watch.
    static std::string systemTunnelNames();

private:
    struct Walk {
        std::set<int32_t> tunnelPIDs;
        std::set<std::string> endpointsSeen;
        std::set<int32_t> udpPIDs;
    };

    void refreshHeld(std::optional<ProcessInstance> process, double maxAge);
    Walk socketScan(const std::set<std::string>& endpoints) const;
    void scan(double uptime);
    bool anOwnerExited();

    const ProcessTable* table = nullptr;
    Neighbours neighbours;

    mutable std::mutex lock;
    std::vector<Owner> owners;
    std::map<ProcessInstance, AppIdentity> identities;
    std::set<ProcessInstance> lookedFor;
    double scannedAt = -std::numeric_limits<double>::infinity();

    std::mutex scanning;
    // Touched only with `scanning` held.
    std::string interfaces;
    double compared = -std::numeric_limits<double>::infinity();
};

}  // namespace fenwarden
