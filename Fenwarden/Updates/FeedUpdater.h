#pragma once

// The updater over our own signed feed: it fetches the feed and its
// signature from `feedAddress` (the signature at the address + ".sig"),
// checks the signature with the installation's key, offers the newest build
// above the installed one, downloads its archive into the caches folder
// ("Updates/<build>/", private) and has the service manager start the root
// helper's unit on that folder; once it has installed the files, the
// application restarts itself. Automatic checks run 60 s after the start and
// then 24 h after the last check; they show only a found update the user has
// not skipped, and log their failures. Main thread only.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "Fenwarden/PlatformUI/ServiceManager.h"
#include "Fenwarden/Updates/UpdateFramework.h"
#include "Platform/HTTP/HTTPSession.h"
#include "Platform/Observation/Signal.h"
#include "Platform/Storage/UserDefaults.h"
#include "Platform/Time/Date.h"
#include "UpdateInstaller/UpdateFeed.h"

namespace fenwarden {

class FeedUpdater final : public UpdateFramework, public std::enable_shared_from_this<FeedUpdater> {
public:
    // The updater's error codes (domain "fenwarden.updater").
    enum Code : long {
        feedDownload = 1000,
        feedUnreadable = 1001,
        feedSignature = 1002,
        notSetUp = 1003,
        archiveDownload = 2000,
        cacheWrite = 2001,
        archiveMismatch = 3000,
        unitMissing = 4000,
        notAuthorised = 4001,
        jobFailed = 4002,
    };

    // The user-defaults keys.
    static constexpr std::string_view automaticKey = "updateAutomatically";
    static constexpr std::string_view lastCheckKey = "updateLastCheck";
    static constexpr std::string_view skippedKey = "updateSkippedBuild";
    static constexpr std::string_view feedAddressKey = "updateFeedAddress";

    static constexpr double firstCheckDelay = 60;
    static constexpr double checkInterval = 24 * 60 * 60;

    struct Collaborators {
        UserDriver& driver;
        UpdaterDelegate& delegate;
        platform::UserDefaults& defaults;
        std::shared_ptr<platform::HTTPSession> session;
        ServiceManager& services;
        // The feed's public key (update-key.pem among the resources).
        std::filesystem::path keyFile;
        std::filesystem::path cachesFolder;
        std::string installedBuild;
        // Starts the updated application and ends this one.
        std::function<void()> restart;
    };

    static std::shared_ptr<FeedUpdater> make(Collaborators collaborators);

    std::optional<std::string> clearFeedAddressInUserDefaults() override;
    std::optional<UpdateError> start() override;
    bool sessionInProgress() const override { return inProgress; }
    platform::Subscription observeSessionInProgress(std::function<void(bool)> handler) override;
    void checkForUpdates() override;
    bool automaticallyChecksForUpdates() const override;
    void setAutomaticallyChecksForUpdates(bool on) override;

    // Seconds from `now` until the next automatic check, after the last one.
    static double automaticCheckDelay(std::optional<platform::Date> lastCheck, platform::Date now);
    // "fenwarden-update@<folder as a path instance>.service"
    static std::string installUnit(const std::filesystem::path& folder);

private:
    // One check and what follows it; a late answer of an earlier run finds
    // another run in place and is dropped.
    struct Run {
        bool userInitiated = false;
        std::atomic<bool> cancelled{false};
        platform::Bytes feed{};
        platform::Bytes signature{};
        std::optional<UpdateItem> item{};
        std::filesystem::path folder{};
    };
    using Fetched = std::variant<platform::Bytes, UpdateError>;

    explicit FeedUpdater(Collaborators collaborators);

    std::string feedAddress() const;
    void beginCheck(bool userInitiated);
    void fetch(const std::shared_ptr<Run>& run, const std::string& url, size_t limit,
               std::function<void(Fetched)> then);
    void feedFetched(const std::shared_ptr<Run>& run, Fetched fetched);
    void signatureFetched(const std::shared_ptr<Run>& run, Fetched fetched);
    void offer(const std::shared_ptr<Run>& run);
    void chosen(const std::shared_ptr<Run>& run, UpdateChoice choice);
    void download(const std::shared_ptr<Run>& run);
    void downloaded(const std::shared_ptr<Run>& run, std::optional<UpdateError> error);
    void install(const std::shared_ptr<Run>& run);
    void installed(const std::shared_ptr<Run>& run, std::optional<ServiceError> error);
    void fail(const std::shared_ptr<Run>& run, UpdateError error);
    bool current(const std::shared_ptr<Run>& run) const { return run && run == running; }
    void end(const std::shared_ptr<Run>& run);
    void setInProgress(bool on);
    void scheduleAutomaticCheck();
    std::optional<platform::Date> lastCheck() const;

    Collaborators collaborators;
    bool started = false;
    bool inProgress = false;
    platform::Signal<bool> progress;
    std::shared_ptr<Run> running;
    // Only the newest scheduled automatic check runs.
    uint64_t scheduleGeneration = 0;
};

}  // namespace fenwarden
