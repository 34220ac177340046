#pragma once

#include <memory>

#include <QMenu>

#include "Fenwarden/App/AppDelegate.h"
#include "Fenwarden/PlatformUI/MainMenu.h"

namespace fenwarden {

class AppBridge;
class FilterController;
class FilterSettings;
class MenuView;

// The application's own long-lived objects as the delegate and the main menu
// reach them: the shared filter controller, settings and bridge.
class SharedAppServices final : public AppDelegate::Services, public MainMenuTarget {
public:
    // `statusMenu` is the status item's menu, which `buildMenu` fills.
    explicit SharedAppServices(QMenu& statusMenu);

    void setFilterOnChange(std::function<void()> handler) override;
    void setBridgeOnStateChange(std::function<void()> handler) override;
    void setSettingsOnChange(std::function<void()> handler) override;
    void bridgeStateChanged() override;
    void startBridge() override;
    void startUpdates() override;
    void startFilter() override;
    void sendConfiguration() override;
    void refreshLinks() override;
    void updateStateNotice() override;
    void updateProblemNotices() override;
    void loadLastImport() override;
    void importSettings(const std::filesystem::path& file) override;
    void showSettings(SettingsPage page) override;
    void showSetup() override;
    StatusMenu::State menuState() override;
    void buildMenu(const StatusMenu::State& state) override;
    void menuOpened() override;
    void menuClosed() override;
    void setHoldsSubmenu(bool holds) override;
    bool menuStale() override;
    void refreshOpenMenu() override;

    void showAbout() override;
    void checkForUpdates() override;
    void openSettings() override;
    void quit() override;
    void reportProblem() override;

private:
    QMenu& statusMenu;
    FilterController& filter;
    FilterSettings& settings;
    AppBridge& bridge;
    // The status menu as the bridge's open-menu refresh reaches it.
    std::shared_ptr<MenuView> menuView;
};

}  // namespace fenwarden
