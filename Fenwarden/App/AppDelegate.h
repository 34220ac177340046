#pragma once

// The application's delegate: it refuses to run as a second instance, runs the
// launch sequence that wires the filter controller, the settings and the
// bridge together, keeps the status item's image in step with the filter's
// state, forwards the status menu's events to the bridge and takes the
// settings files the application is asked to open. Main thread only; the
// callbacks it installs hold it weakly.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Fenwarden/Core/InstanceMessage.h"
#include "Fenwarden/Core/SettingsPage.h"
#include "Fenwarden/PlatformUI/ApplicationShell.h"
#include "Fenwarden/StatusMenu/StatusMenuState.h"
#include "Platform/Dispatch/DispatchTimer.h"
#include "Platform/Storage/UserDefaults.h"

namespace fenwarden {

// The image and dimming of the status item for each look of the state.
struct StatusImage {
    std::string_view name;
    bool dimmed = false;
    bool operator==(const StatusImage&) const = default;
};
StatusImage statusImage(StatusMenu::Look look);

// What the status item shows of a state: the look picks its image, the
// title is its tool tip.
struct StatusIcon {
    StatusMenu::Look look = StatusMenu::Look::starting;
    std::string title{};
    bool operator==(const StatusIcon&) const = default;
};

class AppDelegate final : public StatusMenuEvents, public std::enable_shared_from_this<AppDelegate> {
public:
    // The long-lived objects the launch wires together: the filter
    // controller, the settings, the bridge and the updater.
    class Services {
    public:
        virtual ~Services() = default;
        // FilterController.onChange, AppBridge.onStateChange, FilterSettings.onChange.
        virtual void setFilterOnChange(std::function<void()> handler) = 0;
        virtual void setBridgeOnStateChange(std::function<void()> handler) = 0;
        virtual void setSettingsOnChange(std::function<void()> handler) = 0;
        // Runs the bridge's `onStateChange` when it is set.
        virtual void bridgeStateChanged() = 0;

        virtual void startBridge() = 0;
        virtual void startUpdates() = 0;
        virtual void startFilter() = 0;
        virtual void sendConfiguration() = 0;
        // Refreshes the subscriptions that are due.
        virtual void refreshLinks() = 0;

        virtual void updateStateNotice() = 0;
        virtual void updateProblemNotices() = 0;
        virtual void loadLastImport() = 0;
        virtual void importSettings(const std::filesystem::path& file) = 0;
        virtual void showSettings(SettingsPage page) = 0;
        virtual void showSetup() = 0;

        // The status menu.
        virtual StatusMenu::State menuState() = 0;
        // Stores the menu's shape for `state` and fills the menu anew.
        virtual void buildMenu(const StatusMenu::State& state) = 0;
        virtual void menuOpened() = 0;
        virtual void menuClosed() = 0;
        virtual void setHoldsSubmenu(bool holds) = 0;
        virtual bool menuStale() = 0;
        virtual void refreshOpenMenu() = 0;
    };

    static constexpr double linkRefreshInterval = 300;
    static constexpr double linkRefreshTolerance = 60;
    static constexpr double previousInstanceWait = 5;
    static constexpr double previousInstanceCheck = 0.1;

    static std::shared_ptr<AppDelegate> make(Services& services, ApplicationShell& shell,
                                             platform::UserDefaults& defaults);

    // The launch sequence; it goes on as main-queue work while it waits for
    // a previous instance to end.
    void applicationDidFinishLaunching();
    // Files the application is asked to open; only a settings file counts.
    void openFiles(const std::vector<std::filesystem::path>& files);
    // The application was started again while it runs.
    void applicationShouldHandleReopen();

    void menuNeedsUpdate() override;
    void menuWillOpen() override;
    void menuDidClose() override;
    void menuWillHighlightItem(bool hasSubmenu) override;

    // Sets the status item's image from the bridge's state, when it changed.
    void updateStatusIcon();

    bool launched = false;
    std::optional<std::filesystem::path> openedAtLaunch;
    // What the status item shows now.
    std::optional<StatusIcon> shownIcon;

private:
    AppDelegate(Services& services, ApplicationShell& shell, platform::UserDefaults& defaults);

    // Steps 1 and 2: false when another instance runs.
    bool refuseSecondInstance(int32_t relaunchedFrom);
    void waitForPreviousInstance(int32_t pid, double deadline);
    // Steps 3 to 18.
    void continueLaunch();
    void installCallbacks();
    void scheduleLinkRefreshes();
    std::function<void()> refreshLinksWeakly();
    void openFirstWindow();
    void received(const InstanceMessage& message);
    int32_t takeRelaunchedFrom();
    std::function<void()> weakly(std::function<void(AppDelegate&)> body);

    Services& services;
    ApplicationShell& shell;
    platform::UserDefaults& defaults;
    bool menuAttached = false;
    std::optional<platform::DispatchTimer> linkRefresh;
};

}  // namespace fenwarden
