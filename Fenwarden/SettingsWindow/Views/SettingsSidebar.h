#pragma once

#include <QListWidget>

#include "Fenwarden/Core/BridgeServices.h"
#include "Fenwarden/PlatformUI/ViewRefresh.h"

namespace fenwarden {

class UIModel;

// The list of pages in three sections without headers; choosing a row
// turns the window to its page, and a page is always selected.
class SettingsSidebar final : public QListWidget {
public:
    SettingsSidebar(UIModel& model, SettingsNavigation& navigation, QWidget* parent = nullptr);

    // The row of a page.
    QListWidgetItem* row(SettingsPage page) const;
    // Shows the model's and the navigation's values now.
    void refresh();

private:
    void chosen();

    UIModel& model;
    SettingsNavigation& navigation;
    ViewRefresh modelRefresh;
    ViewRefresh navigationRefresh;
};

// The first item view in a widget tree, the widget itself included, depth
// first; none when there is none.
QAbstractItemView* firstItemView(QWidget* root);

}  // namespace fenwarden
