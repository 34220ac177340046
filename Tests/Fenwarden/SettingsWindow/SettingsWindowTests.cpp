#include "Fenwarden/SettingsWindow/Views/SettingsWindow.h"

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QPointer>
#include <QMouseEvent>

#include "Fenwarden/Bridge/AppBridge.h"
#include "Fenwarden/Controls/Views/SegmentedPicker.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/ListPages/ListUndo.h"
#include "Fenwarden/SettingsWindow/RecordingPageServices.h"
#include "Fenwarden/SettingsWindow/Views/PageHeader.h"
#include "Fenwarden/SettingsWindow/Views/SettingsDetail.h"
#include "Fenwarden/SettingsWindow/Views/SettingsSidebar.h"
#include "Fenwarden/Support/AppTestTime.h"
#include "Fenwarden/Support/ScratchHome.h"

namespace fenwarden::testing {
namespace {

// A press and release of the left button at `point` of `widget`.
void click(QWidget* widget, QPoint point) {
    const QPointF global = widget->mapToGlobal(QPointF(point));
    for (const auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent event(type, QPointF(point), global, Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(widget, &event);
    }
}

class SettingsWindowTest : public ::testing::Test {
protected:
    std::unique_ptr<SettingsWindow> open(SettingsPage page) {
        auto window = std::make_unique<SettingsWindow>(model, page, services);
        window->showWindow();
        time.settle();
        return window;
    }

    QString headerTitle(SettingsWindow& window) { return window.detail().header().title().text(); }

    testsupport::AppTestTime time;
    UIModel model;
    RecordingPageServices services;
};

TEST_F(SettingsWindowTest, Frame) {
    auto window = open(SettingsPage::blocked);
    QSplitter& split = window->splitter();
    EXPECT_EQ(window->windowTitle(), "Fenwarden");
    EXPECT_EQ(split.minimumSize(), QSize(900, 520));
    EXPECT_EQ(split.width(), 920);
    EXPECT_EQ(split.height(), 700);
    EXPECT_EQ(split.sizes().front(), 270);
    EXPECT_EQ(window->sidebarView().minimumWidth(), 250);
    EXPECT_EQ(window->sidebarView().maximumWidth(), 320);
    EXPECT_EQ(window->detail().minimumWidth(), 640);
    EXPECT_FALSE(split.childrenCollapsible());
    EXPECT_FALSE(split.isCollapsible(0));

    // Opened at the blocked connections: its row chosen, the header across the width.
    SettingsSidebar& sidebar = window->sidebar();
    EXPECT_EQ(sidebar.currentItem(), sidebar.row(SettingsPage::blocked));
    EXPECT_TRUE(sidebar.row(SettingsPage::blocked)->isSelected());
    EXPECT_EQ(headerTitle(*window), "Blocked Connections");
    EXPECT_EQ(window->detail().header().geometry(), QRect(0, 0, window->detail().width(), window->detail().header().height()));

    // A click on the empty end of the sidebar keeps the page.
    const QPoint empty(20, sidebar.viewport()->height() - 5);
    ASSERT_EQ(sidebar.itemAt(empty), nullptr);
    click(sidebar.viewport(), empty);
    time.settle();
    EXPECT_EQ(window->navigation().page.get(), SettingsPage::blocked);
    EXPECT_TRUE(sidebar.row(SettingsPage::blocked)->isSelected());

    // A click on a row turns to its page; a form page's header is centred, at most 640 wide.
    click(sidebar.viewport(), sidebar.visualItemRect(sidebar.row(SettingsPage::statistics)).center());
    time.settle();
    EXPECT_EQ(window->navigation().page.get(), SettingsPage::statistics);
    const int detailWidth = window->detail().width();
    EXPECT_EQ(window->detail().header().geometry().x(), (detailWidth - 640) / 2);
    EXPECT_EQ(window->detail().header().width(), 640);

    // The list mode renames the list's row and header.
    window->navigation().page = SettingsPage::list;
    time.settle();
    EXPECT_EQ(sidebar.row(SettingsPage::list)->text(), "White List");
    EXPECT_EQ(headerTitle(*window), "White List");
    model.listMode = Policy::ListMode::blocklist;
    time.settle();
    EXPECT_EQ(sidebar.row(SettingsPage::list)->text(), "Black List");
    EXPECT_EQ(headerTitle(*window), "Black List");

    // Each list page's tab picker binds its own tab.
    auto picker = [&] { return dynamic_cast<SegmentedPicker*>(window->detail().header().trailing()); };
    ASSERT_TRUE(picker());
    EXPECT_EQ(picker()->segment(int(ListTab::programs)), nullptr) << "the list has no programs";
    picker()->segment(int(ListTab::subscriptions))->click();
    window->navigation().page = SettingsPage::closed;
    time.settle();
    ASSERT_TRUE(picker());
    EXPECT_EQ(picker()->chosen(), int(ListTab::addresses));
    picker()->segment(int(ListTab::programs))->click();
    EXPECT_EQ(window->navigation().listTab.get(), ListTab::subscriptions);
    EXPECT_EQ(window->navigation().closedTab.get(), ListTab::programs);

    // Closing and opening again keeps the page and tabs.
    EXPECT_TRUE(window->navigation().shown.get());
    window->close();
    time.settle();
    EXPECT_FALSE(window->navigation().shown.get());
    window->showWindow();
    time.settle();
    EXPECT_TRUE(window->navigation().shown.get());
    EXPECT_EQ(window->navigation().page.get(), SettingsPage::closed);
    EXPECT_EQ(picker()->chosen(), int(ListTab::programs));
    EXPECT_EQ(window->navigation().listTab.get(), ListTab::subscriptions);

    // Another page is made anew; the list pages count as two.
    QPointer<QWidget> before = &window->detail().pageView();
    window->navigation().page = SettingsPage::list;
    time.settle();
    EXPECT_TRUE(before.isNull());
    EXPECT_EQ(picker()->chosen(), int(ListTab::subscriptions));
}

TEST_F(SettingsWindowTest, Focus) {
    auto window = open(SettingsPage::filter);
    SettingsSidebar* list = &window->sidebar();
    EXPECT_EQ(window->focusWidget(), list) << "the first attempt finds the list at once";

    // Without the list in the window the sink holds the focus while attempts last.
    list->setParent(nullptr);
    window->focusSidebar(20);
    time.settle();
    EXPECT_EQ(window->focusWidget(), &window->sink());
    for (int attempt = 0; attempt < 10; ++attempt) time.advance(0.05);
    EXPECT_EQ(window->focusWidget(), &window->sink());
    window->sidebarView().layout()->addWidget(list);
    time.settle();
    EXPECT_EQ(window->focusWidget(), &window->sink());
    time.advance(0.05);
    EXPECT_EQ(window->focusWidget(), list) << "an attempt 0.05 s later finds it";

    // Twenty attempts after the first, then none.
    list->setParent(nullptr);
    window->focusSidebar(20);
    time.settle();
    for (int attempt = 0; attempt < 20; ++attempt) time.advance(0.05);
    window->sidebarView().layout()->addWidget(list);
    time.advance(1);
    EXPECT_EQ(window->focusWidget(), &window->sink());

    // None after the window is gone.
    std::unique_ptr<SettingsSidebar> detached(list);
    detached->setParent(nullptr);
    window->focusSidebar(20);
    window.reset();
    time.advance(1);
    EXPECT_FALSE(detached->hasFocus());
    EXPECT_TRUE(window == nullptr);
}

TEST_F(SettingsWindowTest, SinkIsOffTheTabChainAndDrawsNothing) {
    auto window = open(SettingsPage::general);
    FocusSink& sink = window->sink();
    EXPECT_EQ(sink.size(), QSize(0, 0));
    EXPECT_FALSE(sink.focusPolicy() & Qt::TabFocus);
}

// Opens the settings through the application's own bridge, over a scratch
// home, and ends the process: 0 when the window is the real one and the
// bridge forgets the list pages' real undo steps, 1 or 2 when not.
[[noreturn]] void openThroughTheApplicationsBridge() {
    testsupport::exitWithCheckInScratchHome("settings-window-maker", [] {
        testsupport::AppTestTime time;
        AppBridge& bridge = AppBridge::shared();
        bridge.showSettings(SettingsPage::about);
        const bool real = dynamic_cast<SettingsWindow*>(bridge.settingsWindow.get()) != nullptr;
        const bool realUndo = &bridge.undoTarget() == &ListUndo::shared();
        return !real ? 1 : !realUndo ? 2 : 0;
    });
}

// The running program's bridge makes this window, not a stand-in: checked in
// a process of its own, so its shared objects touch nothing of this one.
TEST(SettingsWindowMakerTest, TheApplicationsBridgeMakesTheRealWindow) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(openThroughTheApplicationsBridge(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace fenwarden::testing
