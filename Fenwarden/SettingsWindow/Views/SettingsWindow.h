#pragma once

#include <memory>
#include <string_view>

#include <QSplitter>
#include <QWidget>

#include "Fenwarden/Core/BridgeServices.h"

namespace fenwarden {

class PageServices;
class SettingsDetail;
class SettingsSidebar;
class UIModel;

// Holds the keyboard focus while nothing else in the window should: it
// draws nothing, has no size and is skipped by Tab.
class FocusSink final : public QWidget {
public:
    explicit FocusSink(QWidget* parent = nullptr);
};

// The settings window: the sidebar of pages on the left, the page on the
// right, between them a divider the user can move within limits. Made once
// by the bridge and kept while the application runs; closing only hides it,
// so its page and tabs are there when it opens again. Main thread only.
class SettingsWindow final : public QWidget, public SettingsWindowController {
public:
    SettingsWindow(UIModel& model, SettingsPage page, PageServices& services);
    ~SettingsWindow() override;

    SettingsNavigation& navigation() override { return pages; }
    bool isVisible() const override;
    bool isExposed() const override;
    void showWindow() override;
    void focusSidebar(int attempts) override;
    void restorePlace(std::string_view name) override;

    QSplitter& splitter() { return *split; }
    SettingsSidebar& sidebar() { return *list; }
    // What holds the sidebar's list; the focus goes to the first list in it.
    QWidget& sidebarView() { return *sidebarHost; }
    SettingsDetail& detail() { return *detailView; }
    FocusSink& sink() { return *focusSink; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void tryFocus(int attempts);

    SettingsNavigation pages;
    FocusSink* focusSink;
    QSplitter* split;
    QWidget* sidebarHost;
    SettingsSidebar* list;
    SettingsDetail* detailView;
};

// Makes the application's settings windows.
SettingsWindowMaker settingsWindowMaker(PageServices& services);

}  // namespace fenwarden
