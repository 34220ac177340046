/*
 * Finds the processes that hold tunnel devices and tells whether a program is one of them. `owns`
 * refreshes, compares with the current owners and, for a process not yet looked for, refreshes
 * again on its account. `refreshHeld` decides whether a scan is due; `scan` sorts the sockets with
 * `socketScan`, identifies the holders, stores them and reports to the neighbours. From
 * `refreshHeld` down the caller must hold `scanning`, while `lock` is taken just to copy or store,
 * so that no neighbour is called under it.
 */
#include "FenwardenFilter/ProgramIdentity/TunnelOwners.h"

#include <algorithm>

#include <netinet/in.h>

#include "FenwardenFilter/ProgramIdentity/ProgramFiles.h"
#include "FenwardenRules/Addresses/IPv4.h"
#include "FenwardenRules/Addresses/IPv6.h"
#include "Platform/Processes/AuditToken.h"
#include "Platform/Processes/Process.h"
#include "Platform/Time/Date.h"

namespace fenwarden {

namespace {

// An empty address counts as unspecified too.
bool isUnspecified(const platform::Bytes& address) {
    return std::all_of(address.begin(), address.end(), [](uint8_t byte) { return byte == 0; });
}

std::optional<std::string> endpointText(const platform::SocketRecord& record) {
    const auto& bytes = record.remoteAddress;
    std::string address;
    if (bytes.size() == 4) {
        // The bytes 10, 0, 0, 1 become 0x0A000001. Each is widened first, as shifting a promoted
        // byte of 128 or more by 24 would overflow a signed int.
        address = IPv4::string(uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3]);
    } else if (bytes.size() == 16) {
        address = IPv6::string(bytes);
    } else {
        return std::nullopt;
    }
    return address + " " + std::to_string(record.remotePort);
}

}  // namespace

TunnelOwners::TunnelOwners(const ProcessTable& table, Neighbours neighbours)
    : table(&table), neighbours(std::move(neighbours)) {}

AppIdentity TunnelOwners::identifyRunning(int32_t pid, std::optional<uint32_t> euid, ProgramFiles& files) {
    AppIdentity identity;
    identity.pid = pid;
    identity.euid = euid;
    const auto running = platform::Process::open(pid);
    if (running) {
        const auto token = running->auditToken();
        const auto version = token ? platform::AuditToken::processIDVersion(*token) : std::nullopt;
        identity.readSignature(&*running, version, std::nullopt, files);
    }
    // A process that has already gone still gets an identity, with just its id and user filled in
    // here.
    return identity;
}

TunnelOwners& TunnelOwners::shared() {
    static const SystemProcesses processes;
    // Never freed: asked until the process ends.
    static TunnelOwners* const owners = new TunnelOwners(processes, standardNeighbours());
    return *owners;
}

void TunnelOwners::refresh(std::optional<ProcessInstance> process, double maxAge) {
    std::lock_guard held(scanning);
    refreshHeld(process, maxAge);
}

bool TunnelOwners::refreshUnlessScanning(std::optional<ProcessInstance> process, double maxAge) {
    std::unique_lock held(scanning, std::try_to_lock);
    if (!held) return false;
    refreshHeld(process, maxAge);
    return true;
}

std::vector<TunnelOwners::Owner> TunnelOwners::currentOwners() const {
    std::lock_guard guard(lock);
    return owners;
}

bool TunnelOwners::anOwnerExited() {
    for (const auto& owner : currentOwners()) {
        if (!neighbours.exists(owner.pid)) return true;
    }
    return false;
}

void TunnelOwners::refreshHeld(std::optional<ProcessInstance> process, double maxAge) {
    if (!table) return;
    const double now = platform::Clock::current().uptime();
    double age;
    {
        std::lock_guard guard(lock);
        age = now - scannedAt;
    }
    // Before the first scan `scannedAt` is minus infinity, so the age is infinite and a scan is
    // due at once. Later, a question about a process 12 s after the last scan forces a new one;
    // after 8 s it is treated like any other refresh.
    const bool onAccount = process && age > lookAgainAfter;
    bool exited = false;
    std::string fingerprint;
    if (onAccount) {
        compared = now;
        fingerprint = neighbours.tunnelNames();
    } else {
        if (now - compared < 1) return;
        compared = now;
        fingerprint = neighbours.tunnelNames();
        exited = anOwnerExited();
        if (fingerprint == interfaces && !exited && !(age > maxAge)) return;
    }
    {
        std::lock_guard guard(lock);
        // Cleared before the insert: changed tunnels make earlier fruitless searches void, but the
        // instance now asked about must stay noted. With the set full the scan still runs, only
        // unrecorded.
        if (fingerprint != interfaces || exited) lookedFor.clear();
        if (onAccount && lookedFor.size() < lookedForBound) lookedFor.insert(*process);
    }
    // Holds the names read before the scan, so a tunnel that comes up during it still shows as a
    // change next time.
    interfaces = fingerprint;
    scan(now);
}

bool TunnelOwners::owns(const std::optional<AppIdentity>& identity) {
    if (!identity || !table) return false;
    refresh(std::nullopt, 300);
    if (matches(*identity, currentOwners())) return true;
    if (!identity->pid || *identity->pid <= 0) return false;
    const auto info = table->bsdInfo(*identity->pid);
    if (!info) return false;
    // The start time is part of the key, so a later process with the same id gets its own search.
    const ProcessInstance instance{*identity->pid, info->started};
    {
        std::lock_guard guard(lock);
        if (lookedFor.contains(instance)) return false;
    }
    refresh(instance, 300);
    return matches(*identity, currentOwners());
}

// Two known bundles settle the question for that owner: with bundles "a" and "b" a shared team
// does not count. The team decides only for an identity without a bundle, whether or not the owner
// has one.
bool TunnelOwners::matches(const AppIdentity& identity, const std::vector<Owner>& owners) {
    for (const auto& owner : owners) {
        if (identity.pid && owner.pid == *identity.pid) return true;
        if (owner.bundle && identity.bundle) {
            if (*owner.bundle == *identity.bundle) return true;
            continue;
        }
        if (!identity.bundle && owner.team && identity.team && *owner.team == *identity.team) return true;
    }
    return false;
}

// Sorts each socket once: tunnel descriptors mark a holder, UDP sockets without a peer mark a
// possible tunnel transport, and connected ones are compared with the client endpoints. Ids 0 and
// 1 are passed over.
TunnelOwners::Walk TunnelOwners::socketScan(const std::set<std::string>& endpoints) const {
    Walk walk;
    for (const auto& [pid, records] : neighbours.sockets()) {
        if (pid < 2) continue;
        for (const auto& record : records) {
            if (record.kind == platform::SocketRecord::Kind::tunnel) {
                walk.tunnelPIDs.insert(pid);
                continue;
            }
            const bool unconnected = record.remotePort == 0 || isUnspecified(record.remoteAddress);
            if (record.protocol == IPPROTO_UDP && unconnected) {
                walk.udpPIDs.insert(pid);
                continue;
            }
            if (unconnected || endpoints.empty()) continue;
            const auto text = endpointText(record);
            if (text && endpoints.contains(*text)) walk.endpointsSeen.insert(*text);
        }
    }
    return walk;
}

void TunnelOwners::scan(double uptime) {
    const Walk walk = socketScan(neighbours.clientEndpoints());
    std::map<ProcessInstance, AppIdentity> known;
    {
        std::lock_guard guard(lock);
        // Copied so that `identify` below runs without `lock`.
        known = identities;
    }
    std::vector<Owner> found;
    std::map<ProcessInstance, AppIdentity> kept;
    for (const int32_t pid : walk.tunnelPIDs) {
        const auto info = table->bsdInfo(pid);
        if (!info) continue;
        const ProcessInstance instance{pid, info->started};
        const auto remembered = known.find(instance);
        const AppIdentity identity =
            remembered != known.end() ? remembered->second : neighbours.identify(pid, info->euid);
        // Identities without a signer are not kept, so those are read again at the next scan.
        // Since `kept` replaces the old map, processes that no longer hold a tunnel drop out of
        // it.
        if (identity.signer) kept.emplace(instance, identity);
        // Packaged system programs (the system's own VPN) are never owners.
        if (identity.path && !identity.isApple) {
            found.push_back(Owner{pid, identity.bundle, identity.team, identity.identifier, identity.path,
                                  identity.signer});
        }
    }
    {
        std::lock_guard guard(lock);
        // Copied, not moved: `found` is still needed after the lock is released.
        owners = found;
        identities = std::move(kept);
        scannedAt = uptime;
    }
    if (!found.empty()) neighbours.noteTunnelHolders(found);
    std::set<std::string> programs;
    for (const auto& owner : found) {
        if (!walk.udpPIDs.contains(owner.pid)) continue;
        // The key is the bundle, else the identifier, else the path, which each owner found here
        // has.
        if (const auto& key = owner.bundle ? owner.bundle : owner.identifier ? owner.identifier : owner.path) {
            programs.insert(*key);
        }
    }
    // Told after each scan, even when no owner was found and both sets are empty.
    neighbours.forgetOldEndpoints(walk.endpointsSeen, programs);
}

}  // namespace fenwarden
