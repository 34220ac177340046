/*
 * Finds out which process listens on the proxy ports of this machine and what kind of holder it
 * is. `holder` answers from the `owners` table without waiting; if it has no living owner, it says
 * unknown and may start a search for later calls. A search collects the ports under the lock,
 * scans the listeners on the queue, replaces the table and watches the owners' exits, and an exit
 * starts the next search.
 */
#include <algorithm>

#include "FenwardenFilter/NetworkWatch/ProxyWatch.h"
#include "Platform/Processes/ProcessExitSource.h"

namespace fenwarden {
namespace {

constexpr double firstLookGap = 10;
constexpr double longestLookGap = 600;

}  // namespace

ProxyWatch::Holder ProxyWatch::holder(const std::string& port, platform::Date now) {
    std::optional<Owner> owner;
    {
        std::lock_guard hold(lock);
        const auto found = owners.find(port);
        if (found != owners.end()) owner = found->second;
    }
    // The start time must match as well as the pid, or a new process that got the old pid would
    // pass for the owner.
    const bool alive = owner && owner->process.pid > 0 && neighbours.started(owner->process.pid) == owner->process.started;
    if (!alive) {
        bool look = false;
        {
            std::lock_guard hold(lock);
            look = shouldLookLocked(now);
        }
        if (look) lookOwners();
        return {Holder::Kind::unknown, std::nullopt};
    }
    const auto ownTeam = neighbours.ownTeam();
    if (ownTeam && owner->app.team == ownTeam) return {Holder::Kind::unknown, std::nullopt};
    const auto name = owner->app.key();
    if (!name) return {owner->signs ? Holder::Kind::unknown : Holder::Kind::program, std::nullopt};
    // Comes before the look at `signs`: an allowed client is named as such even when it shows
    // signs of a VPN.
    if (neighbours.isAllowedClient(*name)) return {Holder::Kind::client, name};
    if (owner->signs) return {Holder::Kind::unknown, std::nullopt};
    return {Holder::Kind::program, name};
}

bool ProxyWatch::shouldLookLocked(platform::Date now) {
    // Spaces out the searches that `holder` asks for. From a gap of 10 seconds, the waits after
    // each are 10, 20, 40, 80, 160, 320 and then 600 seconds.
    if (looking || (nextLook && now < *nextLook)) return false;
    nextLook = now.adding(lookGap);
    lookGap = std::min(lookGap * 2, longestLookGap);
    return true;
}

void ProxyWatch::lookOwners() {
    std::set<uint16_t> ports;
    {
        std::lock_guard hold(lock);
        // Holds `shouldLookLocked` back until the scan has stored its result.
        looking = true;
        for (const auto& [entryKey, entry] : tables.entries) {
            if (entry.place != Place::loopback && entry.place != Place::ownAddress) continue;
            if (const auto number = portNumber(entry.pair.port)) ports.insert(*number);
        }
    }
    if (!ports.empty() && !neighbours.sandboxed()) {
        onQueue([this, ports] { scanOwners(ports); });
        return;
    }
    // No scan was queued that would clear the mark, and left set it would block every later search
    // from `holder`.
    std::lock_guard hold(lock);
    looking = false;
}

void ProxyWatch::scanOwners(const std::set<uint16_t>& ports) {
    std::map<std::string, Owner> found;
    for (const auto& [port, pids] : neighbours.listeners(ports)) {
        // With several listeners on a port there is no telling which one serves the proxy, so the
        // port gets no owner and stays unknown.
        if (pids.size() != 1 || *pids.begin() < 1) continue;
        const int32_t pid = *pids.begin();
        // Read before the identity: if the pid changes hands in between, the stored start time is
        // the old one and `holder` rejects the entry.
        const auto started = neighbours.started(pid);
        if (!started) continue;
        Owner owner{{pid, *started}, neighbours.identify(pid), false};
        owner.signs = showsSigns(owner.app);
        found.emplace(std::to_string(port), std::move(owner));
    }
    {
        std::lock_guard hold(lock);
        owners = found;
        looking = false;
    }
    watchExits(found);
    if (found.empty()) return;
    std::string names;
    for (const auto& [port, owner] : found) {
        const auto name = owner.app.key();
        if (!name) continue;
        if (!names.empty()) names += ", ";
        names += *name;
    }
    log.log("proxy owners: %{private,mask.hash}s", names);
}

bool ProxyWatch::showsSigns(const AppIdentity& app) const {
    const bool apple = app.isAppleSigned();
    const bool root = app.euid == 0u;
    if (app.isTunnelProvider && !apple) return true;
    // A root program that isn't Apple-signed counts at once in the sandbox, elsewhere only when it
    // owns a tunnel.
    if (!app.isTunnelProvider && root && !apple && (neighbours.sandboxed() || neighbours.ownsTunnel(app))) return true;
    if (app.appCarriesTunnelProvider) return true;
    if (neighbours.isTunnelApp(app)) return true;
    const auto name = app.key();
    if (name && neighbours.hasVPNTransport(*name + " ")) return true;
    const auto ownTeam = neighbours.ownTeam();
    const bool ownTeamMember = ownTeam && app.team == ownTeam;
    return root && !apple && !ownTeamMember && name && neighbours.isKnownClient(*name);
}

void ProxyWatch::watchExits(const std::map<std::string, Owner>& found) {
    for (const auto& [port, owner] : found) {
        const auto process = owner.process;
        {
            std::lock_guard hold(lock);
            // One watch per process is enough, even if it owns several ports.
            if (exits.contains(process.pid)) continue;
        }
        auto exited = [this, weak = std::weak_ptr<bool>(alive), process] {
            if (!weak.lock()) return;
            std::shared_ptr<platform::ProcessExitSource> source;
            {
                std::lock_guard hold(lock);
                const auto entry = exits.find(process.pid);
                // Keeps the source alive past the erase below, so that it can be cancelled after
                // unlocking.
                if (entry != exits.end()) source = entry->second;
                forgetOwnerLocked(process.pid, process.started);
            }
            if (source) source->cancel();
            lookOwners();
        };
        auto source = neighbours.watchExit(process.pid, queue, std::move(exited));
        if (!source) continue;
        std::lock_guard hold(lock);
        exits.emplace(process.pid, std::move(source));
    }
}

// Drops every port the process held, but not those of a later process with the same pid. Resetting
// the gap lets `holder` search again without waiting.
void ProxyWatch::forgetOwnerLocked(int32_t pid, uint64_t started) {
    exits.erase(pid);
    std::erase_if(owners, [&](const auto& entry) {
        return entry.second.process.pid == pid && entry.second.process.started == started;
    });
    nextLook.reset();
    lookGap = firstLookGap;
}

}  // namespace fenwarden
