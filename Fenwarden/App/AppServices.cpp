/*
 * Forwards what the launch sequence, the status menu and the main menu ask for to the process-wide
 * filter controller, settings, bridge, updater and report form. Calls go straight through without
 * being queued; the one object made here is the status menu's view, which is handed to the bridge
 * to fill and refresh. A callback setter overwrites the handler its target had, so each target
 * serves one listener at a time.
 */
#include "Fenwarden/App/AppServices.h"

#include "Fenwarden/Bridge/AppBridge.h"
#include "Fenwarden/ControlClient/FilterController.h"
#include "Fenwarden/Settings/FilterSettings.h"
#include "Fenwarden/StatusMenu/Views/StatusMenuView.h"
#include "Fenwarden/SupportReport/SupportForm.h"
#include "Fenwarden/Updates/Updates.h"

namespace fenwarden {

// The view is made last because it takes the bridge's model and a weak reference to the bridge.
// AppBridge::shared keeps its bridge in a shared_ptr, which weak_from_this needs to give a live
// reference.
SharedAppServices::SharedAppServices(QMenu& statusMenu)
    : statusMenu(statusMenu),
      filter(FilterController::shared()),
      settings(FilterSettings::shared()),
      bridge(AppBridge::shared()),
      menuView(std::make_shared<StatusMenuView>(statusMenu, bridge.model, bridge.weak_from_this())) {}

void SharedAppServices::setFilterOnChange(std::function<void()> handler) { filter.onChange = std::move(handler); }

void SharedAppServices::setBridgeOnStateChange(std::function<void()> handler) {
    bridge.onStateChange = std::move(handler);
}

void SharedAppServices::setSettingsOnChange(std::function<void()> handler) { settings.onChange = std::move(handler); }

// Calling an empty std::function throws, so this does nothing until a handler is set.
void SharedAppServices::bridgeStateChanged() {
    if (bridge.onStateChange) bridge.onStateChange();
}

void SharedAppServices::startBridge() { bridge.start(); }

void SharedAppServices::startUpdates() { Updates::shared().start(); }

void SharedAppServices::startFilter() { filter.start(); }

void SharedAppServices::sendConfiguration() { filter.sendConfiguration(); }

void SharedAppServices::refreshLinks() { settings.refreshLinks(false); }

void SharedAppServices::updateStateNotice() { bridge.updateStateNotice(); }

void SharedAppServices::updateProblemNotices() { bridge.updateProblemNotices(); }

void SharedAppServices::loadLastImport() { bridge.loadLastImport(); }

void SharedAppServices::importSettings(const std::filesystem::path& file) { bridge.importSettings(file); }

void SharedAppServices::showSettings(SettingsPage page) { bridge.showSettings(page); }

void SharedAppServices::showSetup() { bridge.showSetup(); }

StatusMenu::State SharedAppServices::menuState() { return bridge.menuState(); }

void SharedAppServices::buildMenu(const StatusMenu::State& state) { bridge.buildMenu(*menuView, state); }

// Hands over the shared pointer to the view, where buildMenu lends a reference, because the later
// refreshOpenMenu and menuClosed calls name no view.
void SharedAppServices::menuOpened() { bridge.menuOpened(menuView); }

void SharedAppServices::menuClosed() { bridge.menuClosed(); }

void SharedAppServices::setHoldsSubmenu(bool holds) { bridge.holdsSubmenu = holds; }

bool SharedAppServices::menuStale() { return bridge.menuStale; }

void SharedAppServices::refreshOpenMenu() { bridge.refreshOpenMenu(); }

void SharedAppServices::showAbout() { bridge.showSettings(SettingsPage::about); }

void SharedAppServices::checkForUpdates() { bridge.checkUpdatesAgain(); }

void SharedAppServices::openSettings() { bridge.showSettings(SettingsPage::filter); }

void SharedAppServices::quit() { bridge.quit(MenuObject{}); }

void SharedAppServices::reportProblem() { SupportForm::shared().show(); }

}  // namespace fenwarden
