#pragma once

// What the bridge needs of its neighbours in the application: the settings
// window, the external IP checker, the updater and problem-report form, the
// notification actions, the undo target of the list pages and the
// application's presence on screen. Each is a small interface; the bridge
// is handed one of each, and tests hand it the fakes of
// Tests/Fenwarden/Support/FakeBridgeServices.h. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Fenwarden/Core/SettingsPage.h"
#include "Fenwarden/Core/Site.h"
#include "FenwardenRules/Configuration/SecureConnectionApp.h"
#include "Platform/Observation/ObservableObject.h"
#include "Platform/Observation/Published.h"
#include "Platform/Observation/Subscription.h"
#include "Platform/Time/Date.h"

namespace fenwarden {

class FilterController;
class UIModel;

// What the settings window shows now, shared by its sidebar and pages; the
// bridge sets the page and watches it.
struct SettingsNavigation final : platform::ObservableObject {
    explicit SettingsNavigation(SettingsPage start) : page(*this, start) {}

    platform::Published<SettingsPage> page;
    // The tabs of the white or black list page and of "Always Blocked".
    platform::Published<ListTab> listTab{*this, ListTab::addresses};
    platform::Published<ListTab> closedTab{*this, ListTab::addresses};
    // The block record the blocked-connections page selects when it opens.
    std::optional<std::string> blockSelection{};
    // Whether the window is on screen: true from its making and on every
    // showing, false once it closes.
    platform::Published<bool> shown{*this, true};
};

// The settings window, made once and kept while the application runs.
class SettingsWindowController {
public:
    virtual ~SettingsWindowController() = default;
    virtual SettingsNavigation& navigation() = 0;
    virtual bool isVisible() const = 0;
    // Whether any of the window can be seen now: false while it is
    // minimized or covered whole by other windows.
    virtual bool isExposed() const = 0;
    // Shows the window and marks the navigation as shown.
    virtual void showWindow() = 0;
    // Gives the sidebar's list the focus, retrying on the main queue while
    // attempts remain.
    virtual void focusSidebar(int attempts) = 0;
    // Puts the window where it was last left under this name.
    virtual void restorePlace(std::string_view name) = 0;
};

// Makes the settings window showing a page.
using SettingsWindowMaker = std::function<std::unique_ptr<SettingsWindowController>(UIModel&, SettingsPage)>;

// The setup window, made when setup is first shown and dropped when it is
// finished; closing it in between only hides it.
class SetupWindowController {
public:
    virtual ~SetupWindowController() = default;
    // Shows the window in front.
    virtual void showWindow() = 0;
    // Takes the window off the screen for good.
    virtual void close() = 0;
};

// Makes the setup window over the model; `finish` ends the setup.
using SetupWindowMaker =
    std::function<std::unique_ptr<SetupWindowController>(UIModel&, std::function<void()> finish)>;

// The external IP checker's operations that the bridge calls.
class IPCheckerService {
public:
    // Each present field is used instead of the model's value.
    struct ProblemOverrides {
        std::optional<std::vector<Site>> sites{};
        std::optional<bool> alerts{};
        std::optional<bool> notifications{};
    };

    virtual ~IPCheckerService() = default;
    virtual bool loaded() const = 0;
    virtual void start() = 0;
    virtual void setSites(const std::vector<Site>& sites) = 0;
    virtual void setEcho(const std::string& echo) = 0;
    virtual void resetTimer() = 0;
    virtual void updateProblems(ProblemOverrides overrides) = 0;
    virtual void scheduleCheck(double afterSeconds) = 0;
};

// The software updater with its driver, and the problem-report form.
class UpdateService {
public:
    // The callbacks the driver and the form share; `report` is the form's only.
    struct Callbacks {
        std::function<std::string(bool)> report{};
        std::function<bool()> serverBlocked{};
        // Runs its completion once the daemon allows the product's server.
        std::function<void(std::function<void()>)> allowServer{};
        std::function<void()> checkAgain{};
    };

    virtual ~UpdateService() = default;
    virtual bool automaticChecks() const = 0;
    virtual void setAutomaticChecks(bool on) = 0;
    virtual bool checkInProgress() const = 0;
    // The in-progress flag at once and at every change, until the
    // subscription ends.
    virtual platform::Subscription observeCheckInProgress(std::function<void(bool)> handler) = 0;
    // Keeps the observation that waits for a run to end, replacing an earlier one.
    virtual void setWaiting(platform::Subscription waiting) = 0;
    virtual void checkForUpdates() = 0;
    virtual void setCallbacks(Callbacks callbacks) = 0;
};

// The delegate of the notification centre: it turns the actions users choose
// on notifications into these callbacks.
class NotificationActions {
public:
    struct Callbacks {
        std::function<void(const std::string& program, std::optional<SecureConnectionApp::State>)> decide{};
        std::function<void()> showPrograms{};
        std::function<void()> signIn{};
        std::function<void(const std::string& host)> addToList{};
        std::function<void()> showList{};
    };

    virtual ~NotificationActions() = default;
    virtual void setCallbacks(Callbacks callbacks) = 0;
    // The categories "program", "shared" and "sign-in" with their actions.
    virtual void registerCategories() = 0;
};

// The undo steps of the list pages.
class UndoTarget {
public:
    virtual ~UndoTarget() = default;
    // Forgets every undo step of the list pages.
    virtual void forgetAll() = 0;
};

// The application as the desktop sees it.
class AppPresence {
public:
    virtual ~AppPresence() = default;
    // Shows the application in the task switcher while a titled window is open.
    virtual void showInDock() = 0;
    // Brings the application to the front, whatever else is active.
    virtual void bringToFront() = 0;
    // Each time the application becomes active.
    virtual platform::Subscription observeBecameActive(std::function<void()> handler) = 0;
    // Whether the desktop shows status items at all.
    virtual bool hasSystemTray() = 0;
};

}  // namespace fenwarden
