/*
 * Connects its callers to the shared objects that do the work: the filter controller, the
 * settings, the bridge and the support form. Calls are passed on, and change handlers are stored
 * in those objects, not here. For the menu, the bridge is handed a view that writes title, detail,
 * settings and quit rows into the QMenu. A click on the last two comes back through the menu
 * target, which is this same object, and goes on to the bridge.
 */
#include "Fenwarden/PlatformUI/AppServices.h"

#include <QPointer>

#include "Fenwarden/ControlClient/FilterController.h"
#include "Fenwarden/Core/AppBridge.h"
#include "Fenwarden/Settings/FilterSettings.h"
#include "Fenwarden/StatusMenu/MenuView.h"
#include "Fenwarden/SupportReport/SupportForm.h"
#include "Platform/Text/Localization.h"

namespace fenwarden {

namespace {

// Until the status menu's own rows arrive: its title and detail, the
// settings and quitting.
class PlainStatusMenu final : public MenuView {
public:
    // Keeps references only, so the menu and the target must outlive this view.
    PlainStatusMenu(QMenu& menu, MainMenuTarget& target) : menu(menu), target(target) {}

    // Starts from an empty menu each time: clearing deletes the actions the menu owns, and their
    // connections with them, so repeated builds leave no doubled rows or clicks.
    void build(const StatusMenu::State& state) override {
        menu.clear();
        menu.addAction(QString::fromStdString(state.title))->setEnabled(false);
        detail = state.detail ? menu.addAction(QString::fromStdString(*state.detail)) : nullptr;
        if (detail) detail->setEnabled(false);
        menu.addSeparator();
        QObject::connect(menu.addAction(QString::fromStdString(platform::localized("Settings…"))),
                         &QAction::triggered, &menu, [this] { target.openSettings(); });
        const std::string quit = platform::localizedFormat(platform::localized("Quit %@"), "Fenwarden");
        QObject::connect(menu.addAction(QString::fromStdString(quit)), &QAction::triggered, &menu,
                         [this] { target.quit(); });
    }

    // Changes the row made by the last build and never adds one: if that state had no detail, or
    // there is no new text, the menu stays as it is.
    void updateDetail(const std::optional<std::string>& text) override {
        if (detail && text) detail->setText(QString::fromStdString(*text));
    }

    bool isOpen() const override { return menu.isVisible(); }

private:
    QMenu& menu;
    MainMenuTarget& target;
    // Null when the last build had no detail, and again once the menu deletes the action, so a
    // late update does not reach a dead row.
    QPointer<QAction> detail;
};

}  // namespace

// The view is given this object before its construction ends, which works because it only stores
// the reference and calls the target on a click.
SharedAppServices::SharedAppServices(QMenu& statusMenu)
    : statusMenu(statusMenu),
      filter(FilterController::shared()),
      settings(FilterSettings::shared()),
      bridge(AppBridge::shared()),
      menuView(std::make_shared<PlainStatusMenu>(statusMenu, *this)) {}

void SharedAppServices::setFilterOnChange(std::function<void()> handler) { filter.onChange = std::move(handler); }

void SharedAppServices::setBridgeOnStateChange(std::function<void()> handler) {
    bridge.onStateChange = std::move(handler);
}

void SharedAppServices::setSettingsOnChange(std::function<void()> handler) { settings.onChange = std::move(handler); }

// Runs by hand the handler given to setBridgeOnStateChange; before one is set, nothing happens.
void SharedAppServices::bridgeStateChanged() {
    if (bridge.onStateChange) bridge.onStateChange();
}

void SharedAppServices::startBridge() { bridge.start(); }

// The software-update driver comes with its own subsystem.
void SharedAppServices::startUpdates() {}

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

void SharedAppServices::menuOpened() { bridge.menuOpened(menuView); }

void SharedAppServices::menuClosed() { bridge.menuClosed(); }

void SharedAppServices::setHoldsSubmenu(bool holds) { bridge.holdsSubmenu = holds; }

bool SharedAppServices::menuStale() { return bridge.menuStale; }

void SharedAppServices::refreshOpenMenu() { bridge.refreshOpenMenu(); }

// About is a page of the settings, so it takes the same way as openSettings.
void SharedAppServices::showAbout() { bridge.showSettings(SettingsPage::about); }

// The update check comes with the software-update driver.
void SharedAppServices::checkForUpdates() {}

void SharedAppServices::openSettings() { bridge.showSettings(SettingsPage::filter); }

void SharedAppServices::quit() { bridge.quit(MenuObject{}); }

void SharedAppServices::reportProblem() { SupportForm::shared().show(); }

}  // namespace fenwarden
