#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FenwardenRules/Configuration/FilterConfig.h"
#include "FenwardenRules/Lineage/LaunchedProgram.h"
#include "FilterExtension/Records/FilterStatus.h"
#include "FilterExtension/Records/IPInfo.h"
#include "FilterExtension/Records/SiteWatchSettings.h"
#include "Platform/Data/Bytes.h"
#include "Platform/Dispatch/DispatchTimer.h"
#include "Platform/Dispatch/DispatchWorkItem.h"
#include "Platform/Logging/Logger.h"
#include "Platform/Network/NWPathMonitor.h"
#include "Platform/Observation/ObservableObject.h"
#include "Platform/Observation/Published.h"
#include "Platform/Observation/Subscription.h"
#include "Platform/Storage/DefaultsValue.h"
#include "Platform/Time/Date.h"

namespace platform {
class Clock;
class UserDefaults;
class XPCConnection;
}

namespace fenwarden {

class DNSProxyControl;
class FilterXPCProxy;
class WindowWatch;
class SavedConfigurations;
class ServiceManager;
struct ServiceError;

// The daemon's side of a removal, as the control connection offers it.
class FilterRemovalCalls {
public:
    virtual ~FilterRemovalCalls() = default;
    virtual void prepareRemovalWithReply(std::function<void(bool)> reply) = 0;
    virtual void cancelRemovalWithReply(std::function<void(bool)> reply) = 0;
};

// Whether to replace an installed daemon by a new one, by their bundle versions.
enum class ReplacementAction { cancel, replace };
ReplacementAction replacementAction(std::string_view existing, std::string_view newVersion);

// The application's single handle on the daemon: installs and starts it
// through the service manager, keeps the filter configuration enabled,
// removes both, and publishes the state of the installation. Main thread
// only; every answer reaches it on the main queue.
class FilterController final : public platform::ObservableObject,
                               public std::enable_shared_from_this<FilterController> {
public:
    struct Setup {
        enum class Kind { failed, waiting, installing, needsApproval, ready, removed };
        Kind kind = Kind::installing;
        // Why it failed; empty in every other state.
        std::string text;

        static Setup failed(std::string text) { return {Kind::failed, std::move(text)}; }
        static Setup waiting() { return {Kind::waiting, {}}; }
        static Setup installing() { return {Kind::installing, {}}; }
        static Setup needsApproval() { return {Kind::needsApproval, {}}; }
        static Setup ready() { return {Kind::ready, {}}; }
        static Setup removed() { return {Kind::removed, {}}; }
        bool operator==(const Setup&) const = default;
    };

    // Gives the daemon's side of a removal, running `onError` if a call made
    // on it fails; empty when there is none.
    using RemovalCallsSource = std::function<std::shared_ptr<FilterRemovalCalls>(std::function<void()> onError)>;
    // Makes a connection to the daemon's control service, configured but not
    // resumed.
    using Connector = std::function<std::shared_ptr<platform::XPCConnection>()>;

    struct Collaborators {
        ServiceManager& services;
        SavedConfigurations& configurations;
        DNSProxyControl& dnsProxy;
        platform::Clock& clock;
        // The application's own stored choices.
        std::function<platform::DefaultsValue::Dictionary()> defaults;
        // By default the control connection's.
        RemovalCallsSource removalCalls = nullptr;
        // By default the installed daemon's service, checked by `daemonConnection()`.
        Connector connect = nullptr;
        // The configuration to send, built afresh from the settings.
        std::function<FilterConfig()> configuration = nullptr;
        // The site-watch settings once the external IP checker has loaded.
        std::function<std::optional<SiteWatchSettings>()> siteWatch = nullptr;
        // The application's windows; none in a process without them.
        WindowWatch* windows = nullptr;
        // Where "resumeAfterQuit" is stored and removed.
        platform::UserDefaults* userDefaults = nullptr;
        // The network paths; the system's when none.
        platform::PathSource* paths = nullptr;
        // Whether this program meets the requirement the daemon puts on its
        // controllers; a copy that others than root may change does not.
        bool admitted = true;
    };

    // How long the service manager may take to answer an activation before
    // the page says it cannot be installed that way; a later answer still
    // counts.
    static constexpr double activationLimit = 60;

    // A connection to the daemon's control service, which must meet the peer
    // requirement of the daemon's identifier.
    static std::shared_ptr<platform::XPCConnection> daemonConnection();

    static std::shared_ptr<FilterController> make(Collaborators collaborators);
    // The application's controller; made on first use, never freed.
    static FilterController& shared();

    void activateExtension();
    void retryActivation();
    // `completion` gets true once the daemon is stopped and its configuration
    // removed, false when the removal was refused.
    void removeExtension(std::function<void(bool)> completion);
    void openSystemSettings();
    void activateIfSetUp();
    void setUnresponsive(bool value);
    // The daemon's control methods, on the current connection, made on first
    // use; `onError` runs on the main queue when a call made through it fails.
    std::shared_ptr<FilterXPCProxy> proxy(std::function<void()> onError);
    // Drops the connection numbered `generation`, when it is the current one.
    void connectionLost(int generation);

    // Status polling, mode and quit.
    void start();
    void requestStatus();
    void handleStatus(const std::optional<FilterStatus>& received);
    void settle();
    void setMode(Policy::Mode mode, double revertAfter);
    void sendConfiguration(std::function<void()> completion = nullptr);
    void sendSiteWatch(const SiteWatchSettings& settings);
    bool quitTurnsFilterOff() const;
    // The daemon turns this program away: it does not answer, and this copy
    // is not one that it admits.
    bool refused() const;
    void quit(std::function<void()> then);
    // The poll period now, in seconds.
    double pollPeriod() const;

    // Replies: decoded on the connection's queue, handled on the main queue.
    void decodeStatusReply(const platform::Bytes& data);
    void relayClearLogReply(bool cleared, std::function<void(bool)> then);
    void relayTakeControlReply(bool taken);
    void relayModeReply();
    // Nil on any failure.
    void launchedPrograms(const LaunchedQuery& query,
                          std::function<void(std::optional<std::vector<LaunchedProgram>>)> completion);
    void externalAddress(const std::string& site, const std::string& echo,
                         std::function<void(std::optional<IPInfo>)> completion);

    platform::Published<Setup> setup;
    platform::Published<bool> extensionActive;
    platform::Published<std::optional<FilterStatus>> status;
    std::optional<FilterStatus> latest;
    platform::Published<bool> unresponsive;
    platform::Date silentSince;
    std::function<void()> onChange;
    std::function<void(const FilterStatus&)> onStatus;
    platform::Logger logger{"tech.tavrin.fenwarden", "app"};
    std::shared_ptr<platform::XPCConnection> connection;
    // Numbers the connections made in this run; the current one has the last.
    int generation = 0;
    // When the outstanding status question was sent.
    std::optional<platform::Date> askedAt;
    // The configuration goes out with the next status.
    bool needsSettings = true;
    struct PendingMode {
        Policy::Mode mode = Policy::Mode::enforce;
        double seconds = 0;
        bool operator==(const PendingMode&) const = default;
    };
    std::optional<PendingMode> pendingMode;
    // The next poll, made by the first one.
    std::optional<platform::DispatchTimer> timer;
    std::optional<platform::NWPathMonitor> network;
    std::vector<platform::DispatchWorkItem> settling;
    bool removing = false;
    // The completions of the removal under way, in order of asking.
    std::vector<std::function<void(bool)>> removalDone;

private:
    explicit FilterController(Collaborators collaborators);
    void setupDidChange(const Setup& from);
    void submitActivation();
    void requestNeedsApproval();
    void requestFinished(long result);
    void requestFailed(const ServiceError& error);
    void enableFilterConfiguration();
    void setupFailed(const std::string& step, const std::string& description);
    void activationUnanswered();
    // A daemon that answers on the control socket is installed, however it
    // was started.
    void daemonAnswers();
    void deactivateExtension();
    void extensionDeactivated();
    void removalRefused(const ServiceError& error);
    void answerRemoval(bool removed);
    std::shared_ptr<FilterRemovalCalls> removalCalls(std::function<void()> onError);
    void scheduleNextPoll();
    void turnOffForQuit(std::function<void()> then);
    void restoreModeAfterQuit();
    platform::UserDefaults& userDefaults() const;
    // Runs `body` on the main queue with the controller, when it still exists.
    std::function<void()> onMain(std::function<void(FilterController&)> body);
    // Runs `body` on the controller, when it still exists.
    std::function<void()> weakly(std::function<void(FilterController&)> body);

    Collaborators collaborators;
    platform::Subscription keyWindows;
    Setup previousSetup;
};

}  // namespace fenwarden
