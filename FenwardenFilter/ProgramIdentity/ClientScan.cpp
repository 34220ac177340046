/*
 * Looks through folders of desktop entries for installed programs that are tunnel providers, logs
 * them and proposes the unknown ones through the neighbours' callbacks. Scans run on
 * clientScanQueue, started either by a repeating timer or by the first request. The requested and
 * done flags are shared with callers on other threads and guarded by clientScanLock, which is not
 * held during the scan itself.
 */
#include "FenwardenFilter/ProgramIdentity/ClientScan.h"

#include <sys/stat.h>

#include "FenwardenFilter/FilterBase/FilterLog.h"
#include "FenwardenFilter/ProgramIdentity/AppIdentity.h"
#include "Platform/Storage/DesktopEntry.h"
#include "Platform/Storage/Files.h"

namespace fenwarden {

namespace {

constexpr double firstScan = 60;
constexpr double scanInterval = 3600;
constexpr double scanLeeway = 600;

// A regular file owned by the anchors' account, not writable by others.
bool isTrustedEntry(const std::filesystem::path& path, uid_t owner) {
    // lstat does not follow links, so a symbolic link fails the regular file test. Mode 0644
    // passes; 0664 is refused for its group write bit.
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    return status.st_uid == owner && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::vector<std::filesystem::path> flatpakExports(const platform::CodeIdentity::Anchors& anchors) {
    std::vector<std::filesystem::path> folders = anchors.applicationFolders;
    // With an empty installation path the joined folder would be relative and depend on the
    // working directory.
    if (!anchors.flatpakInstallation.empty()) {
        folders.push_back(anchors.flatpakInstallation / "exports" / "share" / "applications");
    }
    return folders;
}

}  // namespace

// Inactive: it never scans, so never logs.
ClientScan::ClientScan() : log("", "filter") {}

ClientScan::ClientScan(std::vector<std::filesystem::path> folders, platform::CodeIdentity::Anchors anchors,
                       std::optional<std::string> ownApp, std::optional<std::string> ownTeam, Neighbours neighbours,
                       platform::Logger log)
    : folders(std::move(folders)),
      anchors(std::move(anchors)),
      ownApp(std::move(ownApp)),
      ownTeam(std::move(ownTeam)),
      neighbours(std::move(neighbours)),
      log(std::move(log)),
      active(true) {}

ClientScan& ClientScan::shared() {
    static ClientScan* const scan = [] {
        const auto& anchors = platform::CodeIdentity::Anchors::standard();
        return new ClientScan(flatpakExports(anchors), anchors, AppIdentity::ownAppBundle(), AppIdentity::ownTeam(),
                              standardNeighbours(), FilterLog::main());
    }();  // never freed: its flags and timer hold for the process
    return *scan;
}

void ClientScan::requestClientScan() {
    {
        std::lock_guard guard(clientScanLock);
        // The flag is set even when no scan follows, so at most one request ever queues a scan.
        const bool wasRequested = std::exchange(clientScanRequested, true);
        if (wasRequested || clientScanDone || !active) return;
    }
    clientScanQueue.async([this] { scanClientsUnlessDone(); });
}

bool ClientScan::clientScanFinished() const {
    std::lock_guard guard(clientScanLock);
    return clientScanDone;
}

void ClientScan::startClientScan() {
    if (!active) return;
    clientScanQueue.async([this] { makeClientScanTimer(); });
}

void ClientScan::makeClientScanTimer() {
    // Repeated starts are harmless, since an existing timer is kept. The test needs no lock
    // because it runs on the queue, not on the caller's thread.
    if (clientScanTimer) return;
    // The timer calls scanClients directly, so it scans again even after a finished scan and finds
    // programs installed later.
    clientScanTimer = std::make_unique<platform::DispatchTimer>(clientScanQueue, [this] { scanClients(); });
    clientScanTimer->schedule(firstScan, scanInterval, scanLeeway);
}

void ClientScan::scanClientsUnlessDone() {
    {
        // The timer's scan may have finished between the request and this call, so the flag is
        // tested again.
        std::lock_guard guard(clientScanLock);
        if (clientScanDone) return;
    }
    scanClients();
}

std::vector<ClientScan::Installed> ClientScan::installedApplications() const {
    std::vector<Installed> found;
    for (const auto& folder : folders) {
        std::error_code error;
        // With the error code, a folder that is missing or cannot be opened gives an empty listing
        // instead of an exception.
        for (const auto& item : std::filesystem::directory_iterator(folder, error)) {
            const auto& path = item.path();
            if (path.extension() != ".desktop" || !isTrustedEntry(path, anchors.owner)) continue;
            const auto text = platform::readTextFile(path);
            const auto entry = text ? platform::DesktopEntry::parse(*text) : std::nullopt;
            if (!entry) continue;
            const auto& program = entry->tryExec ? entry->tryExec : entry->execProgram;
            // Only a program named by its full path is the one the entry starts.
            if (!program || !std::filesystem::path(*program).is_absolute()) continue;
            const auto identity = platform::CodeIdentity::ofFile(*program, anchors);
            if (!identity) continue;
            // The entry's file name serves as the bundle: "org.example.vpn.desktop" becomes
            // "org.example.vpn". The same entry in two folders is listed twice.
            found.push_back(Installed{path.stem().string(), identity->isTunnelProvider, identity->signer});
        }
    }
    return found;
}

void ClientScan::scanClients() {
    if (!active) return;
    if (neighbours.yields()) {
        std::lock_guard guard(clientScanLock);
        // Yielding also counts as done, so whoever checks clientScanFinished does not wait for a
        // scan that will not come.
        clientScanDone = true;
        return;
    }
    std::string listed;
    for (const auto& app : installedApplications()) {
        if (!app.carriesTunnelProvider) continue;
        const bool known = neighbours.isKnownClient(app.bundle);
        if (!known) {
            if (app.bundle == ownApp) continue;
            // The signer is known to be present before it is compared with ownTeam, so an unknown
            // own team matches nothing. A program signed only by its "file:" digest passes and is
            // proposed.
            if (!app.signer || *app.signer == "apple" || app.signer == ownTeam) continue;
        }
        listed += (listed.empty() ? "" : ", ") + app.bundle;
        // A program is proposed again at each scan until isKnownClient accepts it.
        if (!known) neighbours.proposeClient(app.bundle, app.signer);
    }
    log.info("apps carrying a VPN provider: %{public}s", listed);
    {
        // Done is set only after the proposals were made, so a caller that sees it finished knows
        // they have been handed over.
        std::lock_guard guard(clientScanLock);
        clientScanDone = true;
    }
    if (!neighbours.sandboxed()) neighbours.refreshTunnelOwners();
}

}  // namespace fenwarden
