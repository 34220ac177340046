#include <gtest/gtest.h>

// Before Qt's headers, whose "emit" keyword the logger's member would meet.
#include "Fenwarden/Bridge/AppBridge.h"
#include "Fenwarden/App/AppServices.h"
#include "Fenwarden/Support/AppTestTime.h"
#include "Fenwarden/StatusMenu/Views/StatusMenuView.h"
#include "Fenwarden/StatusMenu/Views/TitleMenuRow.h"
#include "Fenwarden/Support/ScratchHome.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>
#include <QWidgetAction>

namespace fenwarden {
namespace {

// The application's own services fill the status menu through the bridge,
// start and end its open-menu watch, and copy through the desktop's
// clipboard; ends the process with 0 when all of it holds.
[[noreturn]] void checkTheApplicationsMenuServices() {
    testsupport::exitWithCheckInScratchHome("app-services", [] {
        testsupport::AppTestTime time;
        QMenu menu;
        SharedAppServices services(menu);
        AppBridge& bridge = AppBridge::shared();
        const auto state = services.menuState();
        services.buildMenu(state);
        bool good = bridge.menuShape == StatusMenu::shape(state, bridge.model);
        // The status menu's own builder: its title row first, quitting last.
        const auto* title = menu.actions().isEmpty() ? nullptr : qobject_cast<QWidgetAction*>(menu.actions()[0]);
        good = good && title && title->defaultWidget() == StatusMenu::titleRow() && StatusMenu::titleRow();
        good = good && menuItemSelector(*menu.actions().back()) == StatusMenuTarget::Selector::quit;
        services.menuOpened();
        good = good && bridge.menuTimer && bridge.menuWatch && !bridge.openMenu.expired();
        services.menuClosed();
        good = good && !bridge.menuTimer && !bridge.menuWatch && bridge.openMenu.expired();
        bridge.performMenuAction(StatusMenuTarget::Selector::copyAddress, std::string("192.0.2.1"));
        good = good && QGuiApplication::clipboard()->text() == QStringLiteral("192.0.2.1");
        return good ? 0 : 1;
    });
}

TEST(AppServicesTest, TheApplicationsStatusMenuGoesThroughTheBridge) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(checkTheApplicationsMenuServices(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace fenwarden
