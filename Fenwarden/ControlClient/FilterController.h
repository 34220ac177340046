#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FilterExtension/Records/FilterStatus.h"
#include "Platform/Logging/Logger.h"
#include "Platform/Observation/ObservableObject.h"
#include "Platform/Observation/Published.h"
#include "Platform/Storage/DefaultsValue.h"
#include "Platform/Time/Date.h"

namespace platform {
class Clock;
}

namespace fenwarden {

class DNSProxyControl;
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

    // Gives the remote side of the control connection, running `onError` if
    // a call made on it fails; empty when there is none.
    using ProxySource = std::function<std::shared_ptr<FilterRemovalCalls>(std::function<void()> onError)>;

    struct Collaborators {
        ServiceManager& services;
        SavedConfigurations& configurations;
        DNSProxyControl& dnsProxy;
        platform::Clock& clock;
        // The application's own stored choices.
        std::function<platform::DefaultsValue::Dictionary()> defaults;
        ProxySource proxySource;
    };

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
    // The remote side of the control connection; `onError` runs when a call
    // on it fails. Empty while there is no connection.
    std::shared_ptr<FilterRemovalCalls> proxy(std::function<void()> onError);

    platform::Published<Setup> setup;
    platform::Published<bool> extensionActive;
    platform::Published<std::optional<FilterStatus>> status;
    std::optional<FilterStatus> latest;
    platform::Published<bool> unresponsive;
    platform::Date silentSince;
    std::function<void()> onChange;
    std::function<void(const FilterStatus&)> onStatus;
    platform::Logger logger{"tech.tavrin.fenwarden", "app"};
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
    void deactivateExtension();
    void extensionDeactivated();
    void removalRefused(const ServiceError& error);
    void answerRemoval(bool removed);
    // Runs `body` on the controller, when it still exists.
    std::function<void()> weakly(std::function<void(FilterController&)> body);

    Collaborators collaborators;
    Setup previousSetup;
};

}  // namespace fenwarden
