#pragma once

// The application's single controller. It owns the model every view and
// menu reads, holds the settings store and the filter controller, and
// connects them: the user's changes in the model go to the settings and to
// other services, the filter's status becomes model state, and the
// callbacks of the notification, support and update objects are answered
// here. Main thread only; every callback it installs holds it weakly.
//
// Definitions are split by subject: AppBridge.cpp (creation, start, the
// settings window, alerts, posting notices), AppBridgeStatusSync.cpp (status,
// block log, programs, lists and subscriptions), and the files beside it named
// Bridge… or AppBridge… after the subsystem they answer (the status menu,
// notices, setup, backup, support, lists, subscriptions and programs).
// `shared()`, the bridge over the application's real services, is made in
// App/SharedBridge.cpp.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Fenwarden/Backup/BackupPlan.h"
#include "Fenwarden/Backup/SettingsBackup.h"
#include "Fenwarden/Core/BridgeServices.h"
#include "Fenwarden/Core/Calendar.h"
#include "Fenwarden/Core/UIActions.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/ExternalIP/SiteNames.h"
#include "Fenwarden/PlatformUI/NotificationCenter.h"
#include "Fenwarden/Problems/MenuProblem.h"
#include "Fenwarden/Problems/MenuProblems.h"
#include "Fenwarden/Problems/NoticeBoard.h"
#include "Fenwarden/Problems/OutageWatch.h"
#include "Fenwarden/Problems/SignInPause.h"
#include "Fenwarden/Settings/ChosenPrograms.h"
#include "Fenwarden/StatusMenu/QuietWatch.h"
#include "Fenwarden/StatusMenu/StatusMenuState.h"
#include "FenwardenRules/Events/FilterEvent.h"
#include "FilterExtension/Records/FilterStatus.h"
#include "Platform/Dispatch/DispatchTimer.h"
#include "Platform/Dispatch/DispatchWorkItem.h"
#include "Platform/Observation/Subscription.h"
#include "Platform/Storage/DefaultsValue.h"
#include "Platform/Time/Date.h"

namespace platform {
class Paths;
class UserDefaults;
}

class QWidget;

namespace fenwarden {

class AlertPresenter;
class FilePanels;
class FilterController;
class FilterSettings;
class LoginItem;
class MenuView;
class WindowPlaces;

class AppBridge final : public UIActions, public StatusMenuTarget, public std::enable_shared_from_this<AppBridge> {
public:
    struct Collaborators {
        FilterSettings& settings;
        FilterController& filter;
        NotificationCenter& notifications;
        AlertPresenter& alerts;
        LoginItem& loginItem;
        SettingsWindowMaker settingsWindow;
        SetupWindowMaker setupWindow;
        IPCheckerService& ipChecker;
        UpdateService& updates;
        NotificationActions& notificationActions;
        UndoTarget& undo;
        AppPresence& app;
        // Where the application's own choices are stored and read.
        platform::UserDefaults& defaults;
        // The identifier the daemon gives this application's events; none
        // when it has none, so none of them is left out.
        std::optional<std::string> ownIdentifier;
        // The user's calendar: what "today" is.
        Calendar calendar;
        // The country of an address; none when the database has no answer
        // or is missing.
        std::function<std::optional<std::string>(const std::string& ip)> country;
        // Where the user chooses files; Qt's dialogs when none.
        FilePanels* panels = nullptr;
        // Where chosen programs are resolved; the system's places when none.
        std::function<ChosenPrograms::Places()> programPlaces = nullptr;
        // The application's folders; the process's own when none.
        const platform::Paths* folders = nullptr;
        // Where window positions are kept; the shared places when none.
        WindowPlaces* windowPlaces = nullptr;
        // Shows a file selected in the desktop's file manager.
        std::function<void(const std::filesystem::path&)> reveal = [](const std::filesystem::path&) {};
        // Ends the application at once.
        std::function<void()> quit = [] {};
        // Replaces the clipboard's content with plain text.
        std::function<void(const std::string&)> copyText = [](const std::string&) {};
        // Opens the problem report form, or brings it forward.
        std::function<void()> reportProblem = [] {};
        // Gives the application the stored appearance; the toolkit's when none.
        std::function<void()> applyAppearance = nullptr;
        // How the state saved before an import is written and removed; the
        // file system's atomic write and removal when none.
        std::function<bool(const std::filesystem::path&, std::string_view)> writeBeforeImport = nullptr;
        std::function<bool(const std::filesystem::path&)> removeBeforeImport = nullptr;
    };

    static std::shared_ptr<AppBridge> make(Collaborators collaborators);
    // The application's bridge over the shared services; made on first use,
    // never freed.
    static AppBridge& shared();

    // Installs every subscription and callback; called once.
    void start();

    // The settings window and alerts.
    void showSettings(SettingsPage page) override;
    bool settingsShows(SettingsPage page) const;
    bool settingsWindowVisible() const override;
    // The settings window, once made, as the window an alert may go on as a sheet.
    QWidget* settingsWindowWidget() const;
    void presentAlert(Alert alert, Follow then) override;
    // Hands whatever response the user chose to `response`.
    void presentAlertResponse(Alert alert, std::function<void(int)> response);
    // Runs `afterwards` when the alert ends, whatever the response.
    void presentAlertAfterwards(Alert alert, Follow afterwards);

    // Notices as user notifications.
    NoticeBoard& board();
    void postNotice(const MenuProblem::Notice& notice, std::function<void(bool posted)> done);
    void withdrawNotices(const std::vector<std::string>& identifiers);
    // A program of the secure connection asked about: its notice's
    // identifier is this prefix and the program.
    static constexpr std::string_view programNoticePrefix = "program-";
    // The programs whose notice was posted, kept until the filter stops
    // proposing them or the user decides.
    std::set<std::string> loadProposalsTold() const;
    void storeProposalsTold(const std::set<std::string>& told);

    // Status sync.
    void applyStatus(const std::optional<FilterStatus>& status);
    BlockRecord blockRecord(const FilterEvent& event) const;
    void refreshBlockLog();
    void applyBlockLog(const std::optional<std::vector<FilterEvent>>& events, int64_t limit);
    void refreshSecureConnectionApps() override;
    void applySecureConnectionApps(const std::optional<std::vector<SecureConnectionApp>>& programs);
    static bool existsOutsideTrash(const std::filesystem::path& path);
    void refreshOpenAtLogin();
    void setOpenAtLogin(bool on);
    void syncLists();
    std::vector<ListEntry> listEntries(bool closed);
    std::optional<std::string> deniedNote(const std::string& identity) const;
    std::vector<SubscriptionItem> subscriptionItems(bool closed);
    const std::set<std::string>& entrySet(const std::string& ofLink);
    void applySubscriptionItems(const std::vector<SubscriptionItem>& items);

    // The status menu.
    StatusMenu::Plain plainMenuState();
    StatusMenu::State menuState();
    std::string listModeNote() const;
    bool blackListIsEmpty() const;
    // Stores the shape of the state and fills the menu from it.
    void buildMenu(MenuView& menu, const StatusMenu::State& state);
    // While the menu is open, asks for a status every second and follows
    // the changes of the model and of the filter controller.
    void menuOpened(const std::shared_ptr<MenuView>& menu);
    void menuClosed();
    void refreshOpenMenu();
    void showSetup();
    void finishSetup();
    std::optional<std::string> launcherRule(const BlockRecord& record) override;
    void exemptFromLauncherRule(const BlockRecord& record) override;

    // The status menu's actions, each named after its selector and given the
    // chosen item's object. A missing object, or one of another kind than
    // its comment names, makes the action do nothing, unless it says
    // otherwise.
    void performMenuAction(StatusMenuTarget::Selector selector, const MenuObject& object) override;
    void allowSite(const MenuObject& host);
    void unblockSite(const MenuObject& host);
    void copyAddress(const MenuObject& text);
    void refreshAddresses(const MenuObject&);
    // Seconds; 0 is until the start of the next day. Without a finite
    // number, five minutes.
    void pause(const MenuObject& seconds);
    void resume(const MenuObject&);
    void signIntoNetwork(const MenuObject&);
    void takeControl(const MenuObject&);
    void turnOffLookupFilter(const MenuObject&);
    void turnOff(const MenuObject&);
    void turnOn(const MenuObject&);
    // Asks first while quitting turns the filter off.
    void quit(const MenuObject&);
    void openSettings(const MenuObject&);
    void reportProblem(const MenuObject&);
    void showAbout(const MenuObject&);
    void checkForUpdates(const MenuObject&);
    // A user's update check: at once, or once the running update has ended.
    // Both menus ask through it.
    void checkUpdatesAgain();
    void openSite(const MenuObject& host);
    void changeCondition(const MenuObject& siteID);
    void exemptFromLauncher(const MenuObject& record);
    // Without a host, the External IP page.
    void showClosedSite(const MenuObject& host);
    void openSystemSettings(const MenuObject&);
    void reinstall(const MenuObject&);
    void retryFilter(const MenuObject&);
    void allowSecureConnectionApp(const MenuObject& program);
    void ignoreSecureConnectionApp(const MenuObject& program);
    void chooseSecureConnection(const MenuObject&);
    void continueSetup(const MenuObject&);
    Alert makeTakeControlAlert(bool warnWhiteList) const;
    Alert makeQuitAlert() const;
    void changeCondition(const std::string& host) override;
    void revealSite(const platform::UUID& id) override;
    // Traffic and open connections: each reply is published in the model
    // when it changed; a failed call or an unreadable reply changes nothing.
    void loadTraffic() override;
    void loadAddresses(const TrafficReport::Span& span) override;
    void loadConnections();
    // Loads the open connections now and every 2 s while the settings
    // window is open at the connections page; skipped while it is hidden.
    void watchConnections();
    void clearTraffic() override;
    Alert makeClearTrafficAlert() override;
    void applyTraffic(const std::optional<std::vector<TrafficReport::Day>>& days,
                      platform::Published<std::vector<TrafficReport::Day>>& field);
    // Drops the reply unless `spanKey` is the span asked for last.
    void applyAddresses(const std::optional<TrafficReport::Addresses>& addresses, const std::string& spanKey);
    void applyConnections(const std::optional<TrafficReport>& report);
    void trafficCleared(bool cleared);

    // Menu problems.
    std::vector<MenuProblem> menuProblems(const FilterStatus& status);
    bool problemLasted(const std::string& id);
    std::optional<MenuProblems::Asking> askingProgram(const FilterStatus& status);
    void problemCheckDue(platform::Date deadline);

    // Notices.
    void updateStateNotice();
    void updateProblemNotices();
    void watchOutage(const FilterStatus& status);
    void tellSharedAddresses(const FilterStatus& status);
    void reconcileDeliveredNotices(const std::vector<DeliveredNotification>& delivered);
    void removeSharedNotices(const std::vector<DeliveredNotification>& delivered);
    void addSharedSiteToList(const std::string& host);
    // A PNG of the program's icon in the application's runtime folder, to attach.
    std::optional<std::filesystem::path> noticeAttachment(const std::string& program);
    void noteProposedPrograms(const FilterStatus& status);
    void tellProposedProgram(const std::string& program);
    std::map<std::string, std::string> programsSeenInstalled() const;
    // False only for a program found or recorded at a file that is gone or
    // in a trash folder; a path, the system's own VPN and a program never
    // seen count as installed. Records where a found program lives.
    bool isProgramInstalled(const std::string& identifier);

    // Settings backup and import (AppBridgeBackup.cpp).
    struct BeforeImport;  // BeforeImport.h
    // A settings file read and waiting to be offered.
    struct PendingFile {
        std::string name;
        SettingsBackup backup;
        std::vector<std::string> unknown;
    };
    using ReportedApps = std::optional<std::vector<SecureConnectionApp>>;
    void exportSettings() override;
    void writeSettingsFile(const ReportedApps& apps);
    void chooseSettingsFile(bool inSetup) override;
    void readSettingsFile(const std::filesystem::path& at, bool inSetup);
    void importSettings(const std::filesystem::path& from);
    void resumePendingImport() override;
    void offerImport(PendingFile file, const ReportedApps& apps, bool inSetup);
    BackupPlan importPlan(const BackupImport& pending, BackupPlan::Way way);
    std::vector<std::string> importLines(BackupPlan::Way way) override;
    bool importWeakens(BackupPlan::Way way) override;
    // Clears the pending import.
    void cancelPendingImport() override;
    void applyImport(BackupPlan::Way way) override;
    void applyExternalIP(const SettingsBackup::ExternalIP& externalIP);
    void applyPreferences(const SettingsBackup::Preferences& preferences);
    void fetchMissingLinks(const std::set<std::string>& added);
    void confirmUndoImport() override;
    void undoImport();
    void loadLastImport();
    // "Backup/before-import.json" in the application's data folder.
    static std::optional<std::filesystem::path> beforeImportURL();

    // Support report, updates and removal.
    // The technical report of the settings and the latest status, indented
    // when pretty.
    std::string technicalReport(bool pretty) override;
    // Whether the filter would now block this application's connection to
    // the product's server.
    bool serverBlocked() const;
    // Asks, then removes the daemon and erases the application's own data.
    void confirmRemoval() override;
    // Whether the daemon was removed; when it was, erases the data and quits
    // after the last notice.
    void removalFinished(bool removed);
    void wipeApplicationData();

    // Lists.
    FilterSettings& filterSettings() override { return settings; }
    void exportList(bool closed) override;
    void switchListMode(Policy::ListMode to) override;
    void finishListModeSwitch(int response, Policy::ListMode to);
    void exportThenSwitch(Policy::ListMode to);
    void chooseAddressFile(AddressFileDone done) override;
    bool importAddresses(const std::vector<std::filesystem::path>& from, AddressFileDone done) override;
    AddResult addResult(const AddOutcome& outcome) override;
    void confirmClearList(int64_t count, Follow then) override;
    void restoreEntries(std::vector<FilterSettings::Removal> removed, bool closed) override;
    DeniedChoice chooseDeniedApps() override;
    DeniedChoice denyApps(const std::vector<std::filesystem::path>& at) override;
    UndoAction removeDeniedApps(const std::set<std::string>& identities) override;
    void launchedPrograms(const std::string& of, std::function<void(LaunchedList)> completion) override;
    std::vector<std::string> launchExceptions(const std::string& of) override;
    std::vector<std::string> blockingEntries(const std::string& target) override;
    void allowBlocked(const BlockRecord& record) override;
    void raiseBlockLogLimit(bool all) override;
    void clearBlockLog() override;
    Alert makeClearBlockLogAlert() override;

    // Subscriptions.
    void clearExcluded(const platform::UUID& linkID) override;
    void refreshLink(const platform::UUID& id, std::function<void()> done) override;
    LinkDetails linkDetails(const platform::UUID& id) override;
    std::optional<std::string> subscription(const std::string& covering, bool closed) override;
    void confirmUnsubscribe(const platform::UUID& linkID) override;
    void confirmRestorePrevious(const platform::UUID& linkID) override;
    std::optional<std::string> addLink(std::string_view text, bool closed) override;
    void setExcluded(const std::set<std::string>& entries, bool excluded, const platform::UUID& link) override;

    // Programs of the secure connection.
    void decideSecureConnectionApp(const std::string& id, std::optional<SecureConnectionApp::State> state) override;
    void afterDecision(bool done, const std::string& id);

    // The sibling edition.
    void readTamselSettings(const std::optional<TamselSettings>& settings,
                            std::function<void(std::optional<TamselTransfer>)> then) override;
    void adoptTamselSettings(const TamselTransfer& transfer) override;
    void tellTamselConflict(const FilterStatus& status);

    UIModel model;
    FilterSettings& settings;
    FilterController& filter;
    SignInPause signInPause;
    platform::SubscriptionBag bag;
    std::unique_ptr<SettingsWindowController> settingsWindow;
    // From the first showing of the setup until it is finished.
    std::unique_ptr<SetupWindowController> setupWindow;
    // Whose undo steps a list-mode change forgets.
    UndoTarget& undoTarget() const { return collaborators.undo; }
    IPCheckerService& ipChecker() const { return collaborators.ipChecker; }
    NotificationActions& notificationActions() const { return collaborators.notificationActions; }
    UpdateService& updates() const { return collaborators.updates; }
    const std::optional<std::string>& ownIdentifier() const { return collaborators.ownIdentifier; }
    std::optional<bool> wasTunnelUp;
    OutageWatch outage;
    struct BlockCover {
        std::vector<std::string> list;
        SiteNames::Cover cover;
    };
    std::optional<BlockCover> blockCover;
    std::optional<platform::Date> lastLogged;
    std::optional<bool> wasYielded;
    bool toldTamsel = false;
    std::optional<platform::DispatchTimer> connectionsTimer;
    struct LinkSet {
        std::vector<std::string> entries;
        std::set<std::string> set;
    };
    std::map<std::string, LinkSet> linkSets;
    std::optional<std::vector<std::string>> sharedToldCache;
    std::set<std::string> sharedTelling;
    std::optional<std::string> askedAddressSpan;
    std::set<std::string> postedThisRun;
    bool loadDue = false;
    std::optional<std::vector<std::string>> proposed;
    std::set<std::string> telling;
    std::optional<platform::DispatchWorkItem> expiry;
    MenuProblems problems{[this](platform::Date deadline, double delay) { armProblemCheck(deadline, delay); }};
    std::function<void()> onStateChange;
    bool secureConnectionAppsKnown = false;
    std::string menuShape;
    // While the status menu is open: its status poll, the watch of changes,
    // and the menu.
    std::optional<platform::DispatchTimer> menuTimer;
    std::optional<QuietWatch> menuWatch;
    std::weak_ptr<MenuView> openMenu;
    bool holdsSubmenu = false;
    bool menuStale = false;
    // A file opened while the setup has not reached its mode page.
    std::optional<PendingFile> pendingSettingsFile;
    // The settings of the file last offered in the model's `backupImport`.
    SettingsBackup offeredBackup;

private:
    explicit AppBridge(Collaborators collaborators);

    // Runs `body` with the bridge and the arguments while the bridge still exists.
    template <typename Body>
    auto weakly(Body body) {
        return [weak = weak_from_this(), body = std::move(body)](auto&&... arguments) {
            if (auto bridge = weak.lock()) body(*bridge, std::forward<decltype(arguments)>(arguments)...);
        };
    }

    platform::DefaultsValue::Dictionary persisted() const;
    void watchSettings();
    void scheduleReload();
    void refreshNoticesAndState();
    void forwardSwitches();
    void watchNotificationSwitch();
    void notificationsSwitched(bool on);
    void requestFirstPermission();
    void checkDeniedPermission();
    void announceAfterPermission();
    void watchUpdatesAndLogin();
    void answerUpdatesAndSupport();
    void allowServerThen(std::function<void()> completion);
    void answerNotificationActions();
    void startIPChecker();
    void makeSettingsWindow(SettingsPage page);
    void loadPage(SettingsPage page);
    // A tick of the connections watch.
    void connectionsDue();
    void applyStatusSwitches(const FilterStatus& status);
    void applyStatusBlocks(const FilterStatus& status);
    // An event of this application itself.
    bool isOwnEvent(const FilterEvent& event) const;
    // The sum of the counts of the records on the day that holds `day`.
    int64_t blockedOnDay(const std::vector<BlockRecord>& records, platform::Date day) const;
    MenuProblems::Facts problemFacts();
    void armProblemCheck(platform::Date deadline, double delay);
    // The notices' own steps (BridgeNotices.cpp, BridgeOutage.cpp).
    void armExpiry(platform::Date at);
    void forgetGonePrograms(const FilterStatus& status);
    void tellSharedSite(const SplitRoutesReport::Shared& shared);
    void tellOutage();
    void forgetProgramsNotReported(const std::vector<SecureConnectionApp>& programs);
    void storeProgramsSeen(const std::map<std::string, std::string>& seen);

    // The status menu's own steps.
    // Adds the host's words to the white list, in white-list mode.
    void allowHost(const std::string& host);
    // Removes the black-list entries that cover the host.
    void unblockHost(const std::string& host);
    // Turns the filter off as quitting does, then ends the application.
    void quitNow();

    // The list actions' own steps.
    FilePanels& panels();
    // Saves the entries of a page where the user chooses; `afterwards` runs
    // once the panel is cancelled, the file written, or the error shown.
    void exportPage(bool closed, Follow afterwards);

    // The backup's own steps.
    // Asks the daemon for the programs of the secure connection; `then`
    // gets none when it cannot be asked or its reply does not read.
    void askSecureConnectionApps(std::function<void(AppBridge&, const ReportedApps&)> then);
    // The file's reading, or none after its failure was shown.
    std::optional<PendingFile> readSettings(const std::filesystem::path& at);
    void saveBeforeImport(const BeforeImport& state);
    void sendAnswers(const std::vector<std::pair<std::string, std::optional<SecureConnectionApp::State>>>& answers);
    SettingsBackup::Preferences currentPreferences() const;
    void failUndo();

    Collaborators collaborators;
    std::shared_ptr<NoticeBoard> noticeBoard;
};

}  // namespace fenwarden
