// The open status menu follows the filter: a status request every second,
// and after each burst of changes of the model or the filter controller a
// comparison of the menu's shape, which rebuilds the menu or only replaces
// its title row's detail.

#include "Fenwarden/ControlClient/FilterController.h"
#include "Fenwarden/Bridge/AppBridge.h"
#include "Fenwarden/StatusMenu/MenuView.h"

namespace fenwarden {

namespace {

constexpr double statusPoll = 1.0;
// A status reply changes several fields at once: one refresh for all.
constexpr double changesQuiet = 0.15;

}  // namespace

void AppBridge::buildMenu(MenuView& menu, const StatusMenu::State& state) {
    menuShape = StatusMenu::shape(state, model);
    menu.build(state);
}

void AppBridge::menuOpened(const std::shared_ptr<MenuView>& menu) {
    openMenu = menu;
    holdsSubmenu = false;
    menuStale = false;
    filter.requestStatus();
    menuTimer.emplace(platform::DispatchQueue::main(), weakly([](AppBridge& bridge) { bridge.filter.requestStatus(); }));
    menuTimer->schedule(statusPoll, statusPoll);
    menuWatch.emplace(changesQuiet, weakly([](AppBridge& bridge) { bridge.refreshOpenMenu(); }));
    menuWatch->watch(model.objectWillChange());
    menuWatch->watch(filter.objectWillChange());
}

void AppBridge::refreshOpenMenu() {
    const auto menu = openMenu.lock();
    if (!menu || !menu->isOpen()) return;
    const auto state = menuState();
    auto shape = StatusMenu::shape(state, model);
    if (shape == menuShape) {
        menu->updateDetail(state.detail);
        return;
    }
    // Rebuilding would close the submenu under the pointer: it waits until
    // the pointer leaves that item.
    if (holdsSubmenu) {
        menuStale = true;
        return;
    }
    menuStale = false;
    menuShape = std::move(shape);
    menu->build(state);
}

void AppBridge::menuClosed() {
    menuTimer.reset();
    menuWatch.reset();
    openMenu.reset();
}

}  // namespace fenwarden
