#pragma once

// The application's one service for the checks of the watched sites' exit
// countries. It loads the sites and the choices of the checks at start,
// keeps the daemon's site watch told of the sites that block on a mismatch,
// follows the device's network path, runs a pass of site checks on its
// refresh timer and whenever something that matters changes, and keeps the
// problems of the checks and their notices up to date.
//
// Main thread only, except the path monitor, whose reports arrive on the
// queue "ip-check-path" and are handed straight to the main queue. Timers,
// the monitor and pending work hold the checker weakly.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Fenwarden/Core/BridgeServices.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/ExternalIP/Favicons.h"
#include "Fenwarden/ExternalIP/IPProblems.h"
#include "Fenwarden/ExternalIP/RouteWatch.h"
#include "Fenwarden/ExternalIP/SiteMeasurement.h"
#include "Fenwarden/ExternalIP/SitePass.h"
#include "Fenwarden/ExternalIP/StoredSites.h"
#include "Fenwarden/ExternalIP/WayRules.h"
#include "Fenwarden/Problems/MenuProblem.h"
#include "FenwardenRules/Configuration/FilterConfig.h"
#include "FilterExtension/Records/SiteWatchSettings.h"
#include "Platform/Dispatch/DispatchTimer.h"
#include "Platform/Network/NWPathMonitor.h"
#include "Platform/Storage/UserDefaults.h"

namespace fenwarden {

class FilterController;

class ExternalIPChecker final : public IPCheckerService, public std::enable_shared_from_this<ExternalIPChecker> {
public:
    struct Collaborators {
        UIModel& model;
        FilterController& filter;
        // The configuration the application sends the daemon.
        std::function<FilterConfig()> configuration;
        // Where the choices of the checks are read and stored.
        platform::UserDefaults& defaults;
        // Where the network paths come from.
        platform::PathSource& paths;
        // Whether the kernel routes public addresses anywhere; asked on the
        // path queue with every report.
        std::function<bool()> routed;
        SiteProbes probes;
        TunnelExit::Lookup exitLookup;
        // The identifier the daemon gives this application's connections.
        std::optional<std::string> ownIdentifier;
        // A site's icon, fetched when needed; answered on the main queue.
        std::function<void(const std::string& host, Favicons::Completion done)> icon;
        // Deletes the outdated icon files.
        std::function<void()> pruneIcons;
        // Posts and withdraws user notifications.
        std::function<void(const MenuProblem::Notice& notice)> post;
        std::function<void(const std::vector<std::string>& identifiers)> withdraw;
    };

    // The refresh timer's schedule, in seconds.
    struct Refresh {
        double interval = 0;
        double leeway = 0;
        bool operator==(const Refresh&) const = default;
    };

    // How long after a change of the network path a pass runs, in seconds.
    static constexpr double pathCheckDelay = 3;

    static std::shared_ptr<ExternalIPChecker> make(Collaborators collaborators);
    // Over the application's bridge and the shared services; made on first
    // use, never freed.
    static ExternalIPChecker& shared();

    // IPCheckerService.
    bool loaded() const override { return isLoaded; }
    void start() override;
    void setSites(const std::vector<Site>& sites) override;
    void setEcho(const std::string& echo) override;
    void resetTimer() override;
    void updateProblems(ProblemOverrides overrides) override;
    void scheduleCheck(double afterSeconds) override;

    // Waits, then runs one pass (or marks one more wanted while one runs).
    void check(double afterSeconds);
    // The settings of the daemon's site watch, once the stored sites are
    // loaded; none before.
    std::optional<SiteWatchSettings> watchSettings() const;
    void withdrawNotifications();

    UIModel& model() const { return with.model; }
    const RouteWatch& routeWatch() const { return watch; }
    bool online() const { return isOnline; }
    bool passRunning() const { return pass.running(); }
    // None while there is no refresh timer.
    std::optional<Refresh> refresh() const { return timerPlan; }

private:
    explicit ExternalIPChecker(Collaborators collaborators);

    SitePass::Collaborators passCollaborators();
    void startMonitor();
    void pathChanged(bool nowOnline);
    void setRules(const std::vector<Site>& sites);
    void loadIcon(const std::string& host);
    void sendWatch(const std::vector<Site>& sites, const std::string& echo);
    // Runs `body` on the checker, when it still exists.
    template <typename Body>
    auto weakly(Body body);

    Collaborators with;
    RouteWatch watch{};
    IPNotices notices{};
    PolicyCache policies{};
    StoredSites stored{};
    // The list last loaded or stored, so the same list set back does nothing.
    std::optional<std::vector<Site>> known{};
    SitePass pass;
    std::optional<platform::DispatchTimer> timer{};
    std::optional<Refresh> timerPlan{};
    std::optional<platform::NWPathMonitor> monitor{};
    bool isOnline = true;
    bool isLoaded = false;
};

}  // namespace fenwarden
