#pragma once

// The software updater by its roles: the updater itself, which finds,
// downloads and installs updates; the user driver it calls for every step the
// user sees; and the delegate it asks for the feed's address and for
// permission before a check. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Data/Bytes.h"
#include "Platform/HTTP/HTTPSession.h"
#include "Platform/Observation/Subscription.h"

namespace fenwarden {

// An error of the updater or of what it used, with the error it wraps.
struct UpdateError {
    // The updater's own errors.
    static constexpr std::string_view updaterDomain = "fenwarden.updater";
    // The HTTPS session's errors, by their kind.
    static constexpr std::string_view sessionDomain = "fenwarden.https";
    enum SessionCode : long { notConnected = -1009, cannotFindHost = -1003, otherFailure = -1 };

    std::string domain;
    long code = 0;
    std::string text;  // what a user may read
    std::shared_ptr<const UpdateError> underlying{};

    // A failed transfer as an error of the session's domain.
    static UpdateError session(const platform::HTTPError& error);
    // An error of the updater, wrapping `underlying` when given.
    static UpdateError updater(long code, std::string text, std::optional<UpdateError> underlying = std::nullopt);

    bool operator==(const UpdateError& other) const;
};

// The answer to a found update.
enum class UpdateChoice { skip, install, later };

// What the driver is told of a found update.
struct FoundUpdate {
    std::string displayVersion;
    std::string build;
    bool operator==(const FoundUpdate&) const = default;
};

class UserDriver {
public:
    using Acknowledgement = std::function<void()>;
    using Cancellation = std::function<void()>;
    using ChoiceReply = std::function<void(UpdateChoice)>;

    virtual ~UserDriver() = default;

    // Answers whether to check automatically and whether to send a system profile.
    virtual void showUpdatePermissionRequest(std::function<void(bool automaticChecks, bool sendProfile)> reply) = 0;
    virtual void showUserInitiatedUpdateCheck(Cancellation cancellation) = 0;
    virtual void showUpdateFound(const FoundUpdate& update, ChoiceReply reply) = 0;
    virtual void showUpdateReleaseNotes(const platform::Bytes& notes) = 0;
    virtual void showUpdateReleaseNotesFailedToDownload() = 0;
    virtual void showUpdateNotFound(const UpdateError& error, Acknowledgement acknowledgement) = 0;
    virtual void showUpdaterError(const UpdateError& error, Acknowledgement acknowledgement) = 0;
    virtual void showDownloadInitiated(Cancellation cancellation) = 0;
    virtual void showDownloadDidReceiveExpectedContentLength(uint64_t length) = 0;
    virtual void showDownloadDidReceiveDataOfLength(uint64_t length) = 0;
    virtual void showDownloadDidStartExtractingUpdate() = 0;
    virtual void showExtractionReceivedProgress(double progress) = 0;
    virtual void showReadyToInstallAndRelaunch(ChoiceReply reply) = 0;
    virtual void showInstallingUpdate(bool applicationTerminated, std::function<void()> retryTerminatingApplication) = 0;
    virtual void showUpdateInstalledAndRelaunched(bool relaunched, Acknowledgement acknowledgement) = 0;
    virtual void showUpdateInFocus() = 0;
    virtual void dismissUpdateInstallation() = 0;
};

class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    virtual std::string feedAddress() = 0;
    // None when a check may run; else why not.
    virtual std::optional<UpdateError> mayPerformUpdateCheck() = 0;
};

class UpdateFramework {
public:
    virtual ~UpdateFramework() = default;

    // Forgets a feed address stored in the user defaults; answers it.
    virtual std::optional<std::string> clearFeedAddressInUserDefaults() = 0;
    // None when the updater runs; else why it cannot.
    virtual std::optional<UpdateError> start() = 0;
    // From a check's start until its last step has been answered.
    virtual bool sessionInProgress() const = 0;
    // The flag at once and at every change, until the subscription ends.
    virtual platform::Subscription observeSessionInProgress(std::function<void(bool)> handler) = 0;
    // A check the user asked for, at once.
    virtual void checkForUpdates() = 0;
    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual void setAutomaticallyChecksForUpdates(bool on) = 0;
};

}  // namespace fenwarden
