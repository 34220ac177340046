/*
 * Joins the observable UI model to the settings, filter, notifications, updates, IP checker and
 * settings window. start() fills the model from stored state and then attaches the observers that
 * carry later changes both ways. Changes in the settings are gathered into one reload on the main
 * queue, while switches in the model are written back only when they differ. Notices pass through
 * the board to the notification service, and only while the notification switch is on.
 */
#include "Fenwarden/Bridge/AppBridge.h"

#include <QWidget>

#include "Fenwarden/ControlClient/FilterController.h"
#include "Fenwarden/Core/ModelAssign.h"
#include "Fenwarden/PlatformUI/AlertPresenter.h"
#include "Fenwarden/PlatformUI/LoginItem.h"
#include "Fenwarden/Settings/FilterSettings.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Storage/UserDefaults.h"

namespace fenwarden {

namespace {

// Attempts the settings window gets to focus its sidebar.
constexpr int sidebarAttempts = 20;
constexpr int64_t blockedPageLogLimit = 5000;
constexpr std::string_view proposalsToldKey = "proposalsTold";

}  // namespace

AppBridge::AppBridge(Collaborators given)
    : settings(given.settings), filter(given.filter), collaborators(std::move(given)) {}

// start() and answerUpdatesAndSupport() need shared_from_this() and weak_from_this(), which work
// only on an object already owned by a shared_ptr, so bridges are made here.
std::shared_ptr<AppBridge> AppBridge::make(Collaborators collaborators) {
    return std::shared_ptr<AppBridge>(new AppBridge(std::move(collaborators)));
}

platform::DefaultsValue::Dictionary AppBridge::persisted() const { return collaborators.defaults.persisted(); }

// Must run on a bridge obtained from make(). The stored switch values go into the model before the
// watch methods attach their observers, so restoring them is not taken for a user's change. A
// missing notification key counts as off, and so does every login item status other than enabled.
void AppBridge::start() {
    model.actions = std::static_pointer_cast<UIActions>(shared_from_this());
    assignChanged(model.showNotifications,
                  platform::defaults::readBool(persisted(), "notifications").value_or(false));
    assignChanged(model.openAtLogin, collaborators.loginItem.status() == LoginItem::Status::enabled);
    collaborators.notifications.delivered(
        weakly([](AppBridge& bridge, const auto& list) { bridge.reconcileDeliveredNotices(list); }));
    syncLists();
    watchSettings();
    // This observer can receive an empty status, so applyStatus() takes an optional. The onStatus
    // callback below is given an actual status.
    bag.insert(filter.status.observeAll(
        weakly([](AppBridge& bridge, const std::optional<FilterStatus>& status) { bridge.applyStatus(status); })));
    filter.onStatus = weakly([](AppBridge& bridge, const FilterStatus& status) {
        bridge.watchOutage(status);
        bridge.tellSharedAddresses(status);
    });
    forwardSwitches();
    watchNotificationSwitch();
    watchUpdatesAndLogin();
    refreshSecureConnectionApps();
    answerUpdatesAndSupport();
    answerNotificationActions();
    startIPChecker();
}

void AppBridge::watchSettings() {
    bag.insert(settings.objectWillChange().observe(weakly([](AppBridge& bridge) { bridge.scheduleReload(); })));
    bag.insert(settings.listMode.observe([&undo = collaborators.undo](const Policy::ListMode&) { undo.forgetAll(); }));
    // Works in two steps: the service is asked for the delivered notices, and the shared ones are
    // removed when the list arrives. Changing either the list mode or split routes starts it.
    const auto removeShared = weakly([](AppBridge& bridge) {
        bridge.collaborators.notifications.delivered(
            bridge.weakly([](AppBridge& self, const auto& list) { self.removeSharedNotices(list); }));
    });
    bag.insert(settings.listMode.observe([removeShared](const Policy::ListMode&) { removeShared(); }));
    bag.insert(settings.splitRoutes.observe([removeShared](const bool&) { removeShared(); }));
}

// Five settings changed in one main-queue turn cause one reload: the first sets loadDue and the
// other four return. The work waits for a later turn, when the code making the changes has
// finished.
void AppBridge::scheduleReload() {
    if (loadDue) return;
    loadDue = true;
    platform::DispatchQueue::main().async(weakly([](AppBridge& bridge) {
        // Reset before the work, so a setting changed during the reload schedules another one
        // instead of being missed.
        bridge.loadDue = false;
        bridge.syncLists();
        bridge.refreshNoticesAndState();
    }));
}

// The notices are brought up to date before onStateChange, so its listener finds them current.
void AppBridge::refreshNoticesAndState() {
    updateStateNotice();
    updateProblemNotices();
    if (onStateChange) onStateChange();
}

void AppBridge::forwardSwitches() {
    using Setter = void (FilterSettings::*)(bool);
    const auto forward = [this](platform::Published<bool>& shown, const platform::Published<bool>& stored,
                                Setter setter) {
        bag.insert(shown.observe([&settings = settings, &stored, setter](const bool& on) {
            // Stops the echo when the model is only catching up with the settings. In
            // allowServerThen(), for example, the setting is already true when the model becomes
            // true, so the setter is not called a second time. `stored` is a reference and is read
            // at the moment of the change.
            if (on != stored.get()) (settings.*setter)(on);
        }));
    };
    forward(model.checkLookups, settings.checkLookups, &FilterSettings::setCheckLookups);
    forward(model.allowServer, settings.allowServer, &FilterSettings::setAllowServer);
    forward(model.checkRoutes, settings.checkRoutes, &FilterSettings::setCheckRoutes);
    forward(model.splitRoutes, settings.splitRoutes, &FilterSettings::setSplitRoutes);
    forward(model.trafficStatistics, settings.trafficStatistics, &FilterSettings::setTrafficStatistics);
    forward(model.addressStatistics, settings.addressStatistics, &FilterSettings::setAddressStatistics);
}

// Notification permission. The notification server either answers, and
// then shows what we post, or is missing: the permission is granted or
// denied, never undetermined, and there are no per-application notification
// settings to open after a refusal.

void AppBridge::watchNotificationSwitch() {
    // The observer comes first, so a refusal found by the checks below reaches
    // notificationsSwitched() and is saved. The denied check is repeated whenever the app becomes
    // active, as the permission may have been changed elsewhere meanwhile.
    bag.insert(model.showNotifications.observe(
        weakly([](AppBridge& bridge, const bool& on) { bridge.notificationsSwitched(on); })));
    if (model.showNotifications.get()) requestFirstPermission();
    checkDeniedPermission();
    bag.insert(collaborators.app.observeBecameActive(weakly([](AppBridge& bridge) { bridge.checkDeniedPermission(); })));
}

// Off takes effect at once, while on waits for the permission. If it is refused, setting the model
// back to false brings control here again, so the stored true is overwritten with false and the IP
// checker is told.
void AppBridge::notificationsSwitched(bool on) {
    collaborators.defaults.set("notifications", on);
    if (!on) {
        collaborators.ipChecker.updateProblems({.notifications = false});
        return;
    }
    // The answer may come while the switch is still announcing its new
    // value, so it is acted on in a later turn.
    collaborators.notifications.requestAuthorization(weakly([](AppBridge& bridge, bool granted) {
        platform::DispatchQueue::main().async(bridge.weakly([granted](AppBridge& self) {
            if (!granted)
                assignChanged(self.model.showNotifications, false);
            else if (self.model.showNotifications.get())
                self.announceAfterPermission();
        }));
    }));
}

// Asks the user only while the permission is undetermined; an existing refusal is dealt with by
// checkDeniedPermission().
void AppBridge::requestFirstPermission() {
    collaborators.notifications.authorizationStatus(weakly([](AppBridge& bridge, NotificationAuthorization status) {
        if (status != NotificationAuthorization::notDetermined) return;
        bridge.collaborators.notifications.requestAuthorization(bridge.weakly([](AppBridge& self, bool granted) {
            platform::DispatchQueue::main().async(self.weakly([granted](AppBridge& later) {
                // The user may have switched notifications off while the question was open; the
                // answer then no longer matters.
                if (!later.model.showNotifications.get()) return;
                if (granted)
                    later.announceAfterPermission();
                else
                    later.model.showNotifications = false;
            }));
        }));
    }));
}

// Only ever turns the switch off. A permission granted later does not turn it on again.
void AppBridge::checkDeniedPermission() {
    if (!model.showNotifications.get()) return;
    collaborators.notifications.authorizationStatus(weakly([](AppBridge& bridge, NotificationAuthorization status) {
        if (status != NotificationAuthorization::denied) return;
        platform::DispatchQueue::main().async(
            bridge.weakly([](AppBridge& self) { assignChanged(self.model.showNotifications, false); }));
    }));
}

// While the switch was off, postNotice() declined whatever it was given, so the current status is
// gone through again now. Without a status yet, only the notices and state are refreshed.
void AppBridge::announceAfterPermission() {
    collaborators.ipChecker.updateProblems({.notifications = true});
    if (const auto& status = filter.status.get()) {
        noteProposedPrograms(*status);
        tellTamselConflict(*status);
        tellSharedAddresses(*status);
    }
    refreshNoticesAndState();
}

void AppBridge::watchUpdatesAndLogin() {
    UpdateService& updates = collaborators.updates;
    // Read from the service before the observer below is attached, so the value is not sent
    // straight back to it.
    assignChanged(model.checkForUpdates, updates.automaticChecks());
    bag.insert(model.checkForUpdates.observe([&updates](const bool& on) { updates.setAutomaticChecks(on); }));
    bag.insert(model.openAtLogin.observe(weakly([](AppBridge& bridge, const bool& on) { bridge.setOpenAtLogin(on); })));
    // One handler serves both subscription lists, each passing its own items when it changes.
    const auto applyItems = weakly(
        [](AppBridge& bridge, const std::vector<SubscriptionItem>& items) { bridge.applySubscriptionItems(items); });
    bag.insert(model.subscriptions.observe(applyItems));
    bag.insert(model.closedSubscriptions.observe(applyItems));
}

void AppBridge::answerUpdatesAndSupport() {
    // Two of the callbacks must return something even when the bridge is gone, so they lock the
    // weak pointer themselves and fall back to an empty JSON object and to false.
    std::weak_ptr<AppBridge> weak = weak_from_this();
    collaborators.updates.setCallbacks({
        .report = [weak](bool pretty) {
            auto bridge = weak.lock();
            return bridge ? bridge->technicalReport(pretty) : std::string("{}");
        },
        .serverBlocked = [weak] {
            auto bridge = weak.lock();
            return bridge && bridge->serverBlocked();
        },
        .allowServer = weakly([](AppBridge& bridge, std::function<void()> completion) {
            bridge.allowServerThen(std::move(completion));
        }),
        .checkAgain = weakly([](AppBridge& bridge) { bridge.checkUpdatesAgain(); }),
    });
}

// The setting is changed before the configuration is sent. The completion is handed on to the
// filter rather than called here, so the caller's next step waits for it.
void AppBridge::allowServerThen(std::function<void()> completion) {
    settings.setAllowServer(true);
    assignChanged(model.allowServer, true);
    filter.sendConfiguration(std::move(completion));
}

// With no check running, a new one starts at once. Otherwise the request waits until the running
// check reports that it has ended, and then starts its own.
void AppBridge::checkUpdatesAgain() {
    UpdateService& updates = collaborators.updates;
    if (!updates.checkInProgress()) {
        updates.checkForUpdates();
        return;
    }
    updates.setWaiting(updates.observeCheckInProgress([&updates](const bool& inProgress) {
        if (inProgress) return;
        // setWaiting({}) gives up the subscription whose callback is running at this point, so
        // that is left to a later turn.
        platform::DispatchQueue::main().async([&updates] {
            updates.setWaiting({});
            updates.checkForUpdates();
        });
    }));
}

void AppBridge::answerNotificationActions() {
    signInPause.changed = weakly([](AppBridge& bridge) { bridge.refreshNoticesAndState(); });
    collaborators.notificationActions.setCallbacks({
        .decide = weakly([](AppBridge& bridge, const std::string& program,
                            std::optional<SecureConnectionApp::State> state) {
            bridge.decideSecureConnectionApp(program, state);
        }),
        .showPrograms = weakly([](AppBridge& bridge) { bridge.showSettings(SettingsPage::secureConnection); }),
        .signIn = weakly([](AppBridge& bridge) { bridge.signInPause.begin(bridge.filter); }),
        .addToList = weakly([](AppBridge& bridge, const std::string& host) { bridge.addSharedSiteToList(host); }),
        .showList = weakly([](AppBridge& bridge) { bridge.showSettings(SettingsPage::list); }),
    });
    // Registered after the callbacks are set, so the actions already have their answers when the
    // categories become known.
    collaborators.notificationActions.registerCategories();
}

// The observers hold the checker and the defaults by reference and not through the bridge, so both
// must outlive the subscriptions in `bag`.
void AppBridge::startIPChecker() {
    IPCheckerService& checker = collaborators.ipChecker;
    platform::UserDefaults& defaults = collaborators.defaults;
    checker.start();
    bag.insert(model.sites.observe([&checker](const std::vector<Site>& sites) { checker.setSites(sites); }));
    bag.insert(model.refreshInterval.observe([&checker, &defaults](const int64_t& seconds) {
        // resetTimer() is not given the interval, so the new value is stored before the timer is
        // restarted.
        defaults.set("ipRefresh", seconds);
        checker.resetTimer();
    }));
    bag.insert(model.echoService.observe([&checker](const std::string& echo) { checker.setEcho(echo); }));
    bag.insert(model.showAlerts.observe([&checker, &defaults](const bool& on) {
        defaults.set("ipAlerts", on);
        checker.updateProblems({.alerts = on});
    }));
}

// The settings window.

void AppBridge::showSettings(SettingsPage page) {
    // Decides who loads the page. In a visible window a page change is loaded by the observer from
    // makeSettingsWindow(), and asking for the page already shown loads nothing. A new window, or
    // a hidden one, is loaded explicitly at the end.
    bool wasVisible = false;
    if (settingsWindow) {
        wasVisible = settingsWindow->isVisible();
        settingsWindow->navigation().page = page;
        settingsWindow->focusSidebar(sidebarAttempts);
    } else {
        makeSettingsWindow(page);
    }
    refreshSecureConnectionApps();
    refreshOpenAtLogin();
    collaborators.app.showInDock();
    collaborators.app.bringToFront();
    settingsWindow->showWindow();
    settingsWindow->focusSidebar(sidebarAttempts);
    // A hidden window reopened at the page it had sees no page change.
    if (!wasVisible && settingsWindow->navigation().page.get() == page) loadPage(page);
}

// The window is built with its page before the observer is attached, so that first page is not
// reported here and showSettings() has to load it.
void AppBridge::makeSettingsWindow(SettingsPage page) {
    settingsWindow = collaborators.settingsWindow(model, page);
    settingsWindow->restorePlace("main");
    bag.insert(settingsWindow->navigation().page.observe(
        weakly([](AppBridge& bridge, const SettingsPage& shown) { bridge.loadPage(shown); })));
}

void AppBridge::loadPage(SettingsPage page) {
    if (page == SettingsPage::connections) watchConnections();
    if (page != SettingsPage::blocked) return;
    // The limit is raised to 5000 before the refresh, so the log is read with the new limit.
    assignChanged(model.logLimit, blockedPageLogLimit);
    refreshBlockLog();
}

// A minimised or covered window can still count here, unlike in settingsWindowVisible(), which
// asks whether it is exposed.
bool AppBridge::settingsShows(SettingsPage page) const {
    return settingsWindow && settingsWindow->isVisible() && settingsWindow->navigation().page.get() == page;
}

// A window covered by others or minimised is open but not on screen.
bool AppBridge::settingsWindowVisible() const { return settingsWindow && settingsWindow->isExposed(); }

// Null when there is no window yet, and also when the window object is not a QWidget, so callers
// must check.
QWidget* AppBridge::settingsWindowWidget() const { return dynamic_cast<QWidget*>(settingsWindow.get()); }

// Alerts.

void AppBridge::presentAlert(Alert alert, Follow then) {
    // `then` runs only for the first button, whereas presentAlertAfterwards() runs its step after
    // any answer. Either may be empty.
    presentAlertResponse(std::move(alert), [then = std::move(then)](int response) {
        if (response == Alert::firstButton && then) then();
    });
}

void AppBridge::presentAlertResponse(Alert alert, std::function<void(int)> response) {
    collaborators.alerts.present(std::move(alert), std::move(response));
}

void AppBridge::presentAlertAfterwards(Alert alert, Follow afterwards) {
    presentAlertResponse(std::move(alert), [afterwards = std::move(afterwards)](int) {
        if (afterwards) afterwards();
    });
}

// Notices as user notifications.

NoticeBoard& AppBridge::board() {
    // Made on first use and kept, so every caller works with the same board. Its two callbacks
    // lead back to postNotice() and withdrawNotices().
    if (!noticeBoard) {
        noticeBoard = NoticeBoard::make(
            weakly([](AppBridge& bridge, const MenuProblem::Notice& notice, std::function<void(bool)> done) {
                bridge.postNotice(notice, std::move(done));
            }),
            weakly(
                [](AppBridge& bridge, const std::vector<std::string>& identifiers) { bridge.withdrawNotices(identifiers); }));
    }
    return *noticeBoard;
}

// `done` learns whether the notice was accepted. With the switch off it gets false at once, and
// the notice is not recorded as posted.
void AppBridge::postNotice(const MenuProblem::Notice& notice, std::function<void(bool)> done) {
    if (!model.showNotifications.get()) {
        if (done) done(false);
        return;
    }
    // Recorded before the service answers, so the set holds what was handed over in this run,
    // accepted or not.
    postedThisRun.insert(notice.id);
    NotificationRequest request{.identifier = notice.id, .title = notice.title, .body = notice.body,
                                .category = notice.category};
    if (notice.program) request.attachment = noticeAttachment(*notice.program);
    collaborators.notifications.add(std::move(request), [done = std::move(done)](bool accepted) {
        if (done) done(accepted);
    });
}

// Shared notices are recognised only by the prefix of their identifier: of "shared-a" and "other",
// just the first is removed. Whoever posts one must keep that prefix.
void AppBridge::removeSharedNotices(const std::vector<DeliveredNotification>& delivered) {
    std::vector<std::string> shared;
    for (const auto& notification : delivered)
        if (notification.identifier.starts_with("shared-")) shared.push_back(notification.identifier);
    if (!shared.empty()) collaborators.notifications.removeDelivered(shared);
}

void AppBridge::withdrawNotices(const std::vector<std::string>& identifiers) {
    collaborators.notifications.removeDelivered(identifiers);
}

// A missing entry reads as an empty set, the same as nothing told yet.
std::set<std::string> AppBridge::loadProposalsTold() const {
    const auto told = platform::defaults::readTextArray(persisted(), proposalsToldKey);
    if (!told) return {};
    return {told->begin(), told->end()};
}

// Replaces the whole stored list, so a caller adding a program must start from what
// loadProposalsTold() returned or lose the earlier ones.
void AppBridge::storeProposalsTold(const std::set<std::string>& told) {
    collaborators.defaults.set(proposalsToldKey, platform::DefaultsValue::Array(told.begin(), told.end()));
}

}  // namespace fenwarden
