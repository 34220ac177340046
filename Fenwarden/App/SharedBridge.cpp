// The application's bridge over the shared services: the one place that
// picks the real settings window, checker, updater, notification centre and
// desktop services the bridge is handed.

#include "Fenwarden/Bridge/AppBridge.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QUrl>

#include "Fenwarden/ControlClient/FilterController.h"
#include "Fenwarden/ExternalIP/ExternalIPChecker.h"
#include "Fenwarden/ListPages/ListUndo.h"
#include "Fenwarden/PlatformUI/DBusNotificationCenter.h"
#include "Fenwarden/PlatformUI/FileManager.h"
#include "Fenwarden/PlatformUI/QtAlertPresenter.h"
#include "Fenwarden/PlatformUI/QtAppPresence.h"
#include "Fenwarden/PlatformUI/XDGLoginItem.h"
#include "Fenwarden/Problems/NotificationCenterActions.h"
#include "Fenwarden/Settings/FilterSettings.h"
#include "Fenwarden/SettingsWindow/Views/SettingsWindow.h"
#include "Fenwarden/SettingsWindow/Views/StandardPageServices.h"
#include "Fenwarden/Setup/Views/SetupWindow.h"
#include "Fenwarden/SupportReport/SupportAndUpdates.h"
#include "Fenwarden/SupportReport/SupportForm.h"
#include "Fenwarden/Updates/Updates.h"
#include "FilterExtension/Records/SiteProbe/GeoDB.h"
#include "Platform/Storage/BundleInfo.h"
#include "Platform/Storage/UserDefaults.h"

namespace fenwarden {

namespace {

// The identifier the daemon gives this program: the one its manifest beside
// it names. (A copy in the build tree is named by its path instead, so the
// events of such a copy are not recognised as ours.)
std::optional<std::string> identifierFromManifest() {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    const auto info = platform::BundleInfo::read(executable.parent_path() / "Info.json");
    return info ? info->bundleIdentifier : std::nullopt;
}

std::optional<std::string> countryOf(const std::string& ip) {
    const GeoDB* database = GeoDB::shared();
    if (!database) return std::nullopt;
    return database->country(ip);
}

// The sign-in page goes to the user's default browser.
std::shared_ptr<AppBridge> openingPagesInBrowser(std::shared_ptr<AppBridge> bridge) {
    bridge->signInPause.openPage = [](const std::string& address) {
        QDesktopServices::openUrl(QUrl(QString::fromStdString(address)));
    };
    return bridge;
}

// The shared checker is made on first use, over this bridge's model, so the
// bridge reaches it only once it exists itself.
class SharedIPChecker final : public IPCheckerService {
public:
    bool loaded() const override { return ExternalIPChecker::shared().loaded(); }
    void start() override { ExternalIPChecker::shared().start(); }
    void setSites(const std::vector<Site>& sites) override { ExternalIPChecker::shared().setSites(sites); }
    void setEcho(const std::string& echo) override { ExternalIPChecker::shared().setEcho(echo); }
    void resetTimer() override { ExternalIPChecker::shared().resetTimer(); }
    void updateProblems(ProblemOverrides overrides) override {
        ExternalIPChecker::shared().updateProblems(std::move(overrides));
    }
    void scheduleCheck(double afterSeconds) override { ExternalIPChecker::shared().scheduleCheck(afterSeconds); }
};

}  // namespace

AppBridge& AppBridge::shared() {
    static SharedIPChecker ipChecker;
    static SupportAndUpdates updates(SupportForm::shared(), Updates::shared());
    static NotificationCenterActions notificationActions(DBusNotificationCenter::shared());
    static QtAppPresence app(DockPresence::shared());
    static QtAlertPresenter alerts([] { return AppBridge::shared().settingsWindowWidget(); });
    static const auto* bridge = new std::shared_ptr<AppBridge>(openingPagesInBrowser(make({
        .settings = FilterSettings::shared(),
        .filter = FilterController::shared(),
        .notifications = DBusNotificationCenter::shared(),
        .alerts = alerts,
        .loginItem = XDGLoginItem::shared(),
        .settingsWindow = settingsWindowMaker(StandardPageServices::shared()),
        .setupWindow = setupWindowMaker(),
        .ipChecker = ipChecker,
        .updates = updates,
        .notificationActions = notificationActions,
        .undo = ListUndo::shared(),
        .app = app,
        .defaults = platform::UserDefaults::standard(),
        .ownIdentifier = identifierFromManifest(),
        .calendar = Calendar::current(),
        .country = countryOf,
        .reveal = [](const std::filesystem::path& path) { revealInFileManager(path); },
        .quit = [] { QCoreApplication::quit(); },
        .copyText = [](const std::string& text) { StandardPageServices::shared().copyText(text); },
        .reportProblem = [] { SupportForm::shared().show(); },
    })));
    return **bridge;
}

}  // namespace fenwarden
