#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Dispatch/DispatchTimer.h"
#include "Platform/Identity/CodeIdentity.h"
#include "Platform/Logging/Logger.h"

namespace fenwarden {

// The search of the installed applications (the system's desktop entries)
// for programs that can set up the secure connection, each new one proposed
// to the user. It runs on the serial queue "client-scan": 60 s after start,
// then hourly, and once at once when the application first asks for the
// programs of the secure connection before any search finished.
//
// `clientScanLock` guards only the two flags; it is never held across a scan.
class ClientScan {
public:
    // The facts of an installed application.
    struct Installed {
        std::string bundle;  // the desktop-file id
        bool carriesTunnelProvider = false;
        std::optional<std::string> signer;
    };

    struct Neighbours {
        // Whether the filter steps aside for another filter.
        std::function<bool()> yields;
        std::function<bool()> sandboxed;
        // Under the filter state's lock: a decision or proposal exists.
        std::function<bool(const std::string& key)> isKnownClient;
        std::function<void(const std::string& key, const std::optional<std::string>& signer)> proposeClient;
        // Refreshes the tunnel owners with no process and a maximum age of 0 s.
        std::function<void()> refreshTunnelOwners;
    };

    // The shared filter state's, the add-on's and the tunnel owners'; put
    // together in FilterAssembly, as they reach up to the filter state.
    static Neighbours standardNeighbours();

    ClientScan();  // never scans: the filter state's fake
    ClientScan(std::vector<std::filesystem::path> folders, platform::CodeIdentity::Anchors anchors,
               std::optional<std::string> ownApp, std::optional<std::string> ownTeam, Neighbours neighbours,
               platform::Logger log);
    virtual ~ClientScan() = default;

    static ClientScan& shared();

    // Asks for the one immediate search of this process; returns at once.
    virtual void requestClientScan();
    // Whether a search finished (or was skipped while yielding); never goes back.
    virtual bool clientScanFinished() const;
    // Sets up the periodic search.
    virtual void startClientScan();

    // One search, on the queue.
    void scanClients();
    // The applications of the folders' direct, root-owned desktop entries.
    std::vector<Installed> installedApplications() const;

    const platform::DispatchQueue& queue() const { return clientScanQueue; }

private:
    void makeClientScanTimer();
    void scanClientsUnlessDone();

    const std::vector<std::filesystem::path> folders;
    const platform::CodeIdentity::Anchors anchors;
    const std::optional<std::string> ownApp;
    const std::optional<std::string> ownTeam;
    const Neighbours neighbours;
    const platform::Logger log;
    const bool active = false;

    platform::DispatchQueue clientScanQueue{"client-scan"};
    std::unique_ptr<platform::DispatchTimer> clientScanTimer;  // on the queue only

    mutable std::mutex clientScanLock;
    bool clientScanRequested = false;
    bool clientScanDone = false;
};

}  // namespace fenwarden
