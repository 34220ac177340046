/*
 * Assembles the application's bridge from its collaborators and keeps one shared instance. make
 * wraps a new bridge in a shared_ptr; shared calls it on first use with the process-wide settings,
 * filter, notifications and login item, plus objects local to the function. Among the members
 * after it, board creates its notice board on demand, while the others have empty bodies or return
 * an empty or false value.
 */
#include "Fenwarden/Core/AppBridge.h"

#include "Fenwarden/ControlClient/FilterController.h"
#include "Fenwarden/Core/FakeBridgeServices.h"
#include "Fenwarden/PlatformUI/DBusNotificationCenter.h"
#include "Fenwarden/PlatformUI/QtAlertPresenter.h"
#include "Fenwarden/PlatformUI/XDGLoginItem.h"
#include "Fenwarden/Settings/FilterSettings.h"
#include "Platform/Storage/UserDefaults.h"

namespace fenwarden {

// Members are initialised in the order the class declares them, not in the order written here.
// `settings` and `filter` therefore have to be declared before `collaborators` to read `given`
// ahead of the move.
AppBridge::AppBridge(Collaborators given)
    : settings(given.settings), filter(given.filter), collaborators(std::move(given)) {}

std::shared_ptr<AppBridge> AppBridge::make(Collaborators collaborators) {
    return std::shared_ptr<AppBridge>(new AppBridge(std::move(collaborators)));
}

AppBridge& AppBridge::shared() {
    // The settings window, the external IP checker, the updater, the
    // notification actions and the list pages' undo come with their own
    // subsystems; until then these stand-ins answer for them.
    static FakeSettingsWindows windows;
    static FakeIPChecker ipChecker;
    static FakeUpdateService updates;
    static FakeNotificationActions notificationActions;
    static FakeUndoTarget undo;
    static FakeAppPresence app;
    // The presenter gets a function that yields a null pointer in place of a window.
    static QtAlertPresenter alerts([] { return static_cast<QWidget*>(nullptr); });
    // The shared_ptr lives on the heap and is not deleted, so this reference keeps the bridge
    // alive until the process ends. The statics above come first because the initialiser uses
    // them, and it runs once, on the first call.
    static const auto* bridge = new std::shared_ptr<AppBridge>(make({
        .settings = FilterSettings::shared(),
        .filter = FilterController::shared(),
        .notifications = DBusNotificationCenter::shared(),
        .alerts = alerts,
        .loginItem = XDGLoginItem::shared(),
        .settingsWindow = windows.maker(),
        .ipChecker = ipChecker,
        .updates = updates,
        .notificationActions = notificationActions,
        .undo = undo,
        .app = app,
        .defaults = platform::UserDefaults::standard(),
        .ownIdentifier = std::nullopt,
        .calendar = Calendar::current(),
        .country = [](const std::string&) { return std::optional<std::string>{}; },
    }));
    return **bridge;
}

void AppBridge::start() {}

void AppBridge::showSettings(SettingsPage) {}

bool AppBridge::settingsShows(SettingsPage) const { return false; }

void AppBridge::presentAlert(Alert, Follow) {}

void AppBridge::presentAlertResponse(Alert, std::function<void(int)>) {}

void AppBridge::presentAlertAfterwards(Alert, Follow) {}

NoticeBoard& AppBridge::board() {
    // Created on the first request; later calls return the same board.
    if (!noticeBoard) noticeBoard.emplace();
    return *noticeBoard;
}

void AppBridge::postNotice(const MenuProblem::Notice&, std::function<void(bool)>) {}

void AppBridge::withdrawNotices(const std::vector<std::string>&) {}

std::set<std::string> AppBridge::loadProposalsTold() const { return {}; }

}  // namespace fenwarden
