/*
 * Joins the update driver to an updater and passes the service's calls on to it. The updater is
 * made at the first call that needs it and gets the one driver twice, as its user interface and as
 * its delegate. At launch, start() runs the updater; the other methods forward to it or replace
 * the driver's callbacks.
 */
#include "Fenwarden/Updates/Updates.h"

#include "Fenwarden/Core/AppInfo.h"
#include "Fenwarden/Core/Languages.h"
#include "Fenwarden/PlatformUI/SystemServices.h"
#include "Fenwarden/Updates/FeedUpdater.h"
#include "Platform/Logging/Logger.h"
#include "Platform/Storage/Paths.h"
#include "Platform/Storage/UserDefaults.h"

namespace fenwarden {

namespace {

// An archive may take a while on a slow line; a stalled one does not.
std::shared_ptr<platform::HTTPSession> updateSession() {
    platform::HTTPSession::Configuration configuration;
    configuration.idleTimeout = 60;
    configuration.resourceTimeout = 3600;
    return platform::HTTPSession::ephemeral(configuration);
}

}  // namespace

// The object is made at the first call and never deleted, so references to it stay valid until the
// process ends.
Updates& Updates::shared() {
    // The restart after an update starts the program path read when the
    // process started (Paths), not the file that has replaced it since.
    static auto* updates = new Updates(FENWARDEN_UPDATE_FEED_URL, appVersion(), [](UserDriver& driver,
                                                                                  UpdaterDelegate& delegate) {
        // Runs when the updater is first needed, not when the shared object is made.
        const auto& paths = platform::Paths::shared();
        return FeedUpdater::make({
            .driver = driver,
            .delegate = delegate,
            .defaults = platform::UserDefaults::standard(),
            .session = updateSession(),
            .services = systemServiceManager(),
            .keyFile = paths.resourcesFolder() / UpdateFeed::keyFile,
            .cachesFolder = paths.cachesFolder(),
            .installedBuild = appBuild(),
            .restart = [] { LanguageRestart::shared().restart(); },
        });
    });
    return *updates;
}

Updates::Updates(std::string feedAddress, std::string currentVersion, UpdaterMaker makeUpdater)
    : driver(std::move(feedAddress), std::move(currentVersion)), makeUpdater(std::move(makeUpdater)) {}

// The updater is kept once made, so the reference lasts as long as this object. The driver is
// declared before the updater, so at destruction this object's hold on the updater goes first.
UpdateFramework& Updates::updater() const {
    if (!made) made = makeUpdater(driver, driver);
    return *made;
}

void Updates::start() {
    // Comes before the start, so that a stored address is gone by the time the updater runs.
    updater().clearFeedAddressInUserDefaults();
    if (const auto error = updater().start()) {
        static const platform::Logger logger("tech.tavrin.fenwarden", "updates");
        logger.error("Fenwarden: the updater didn't start: %{public}s", error->text);
    }
}

bool Updates::automaticChecks() const { return updater().automaticallyChecksForUpdates(); }

void Updates::setAutomaticChecks(bool on) { updater().setAutomaticallyChecksForUpdates(on); }

bool Updates::checkInProgress() const { return updater().sessionInProgress(); }

platform::Subscription Updates::observeCheckInProgress(std::function<void(bool)> handler) {
    return updater().observeSessionInProgress(std::move(handler));
}

void Updates::checkForUpdates() { updater().checkForUpdates(); }

void Updates::setCallbacks(Callbacks callbacks) {
    // An empty callback leaves the driver's present one in place. At first these are the defaults:
    // the server isn't blocked, permission completes at once, and checking again does nothing.
    if (callbacks.serverBlocked) driver.serverBlocked = std::move(callbacks.serverBlocked);
    if (callbacks.allowServer) driver.allowServer = std::move(callbacks.allowServer);
    if (callbacks.checkAgain) driver.checkAgain = std::move(callbacks.checkAgain);
}

}  // namespace fenwarden
