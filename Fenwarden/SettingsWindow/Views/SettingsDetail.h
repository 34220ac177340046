#pragma once

#include <optional>

#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

#include "Fenwarden/Controls/ControlRules.h"
#include "Fenwarden/Controls/Views/Page.h"
#include "Fenwarden/Core/BridgeServices.h"
#include "Fenwarden/PlatformUI/ViewRefresh.h"

namespace fenwarden {

class PageHeader;
class PageServices;
class SegmentedPicker;
class UIModel;

// The right side of the window: the page header and, below it, the view of
// the page shown. Only that page's view exists; turning to another page
// makes the new one afresh. The header lines up with the column the page
// reports.
class SettingsDetail final : public QWidget, public PageColumnSink {
public:
    SettingsDetail(UIModel& model, SettingsNavigation& navigation, PageServices& services, QWidget* parent = nullptr);

    void reportColumn(const std::optional<PageColumnPlace>& reported) override;

    // Shows the model's and the navigation's values now.
    void refresh();
    PageHeader& header() { return *pageHeader; }
    QWidget& pageView() { return *view; }
    SettingsPage shownPage() const { return shown; }
    const std::optional<PageColumnPlace>& column() const { return placed; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void showPage(SettingsPage page);
    QWidget* makeTabPicker(SettingsPage page);
    void placeHeader();

    UIModel& model;
    SettingsNavigation& navigation;
    PageServices& services;
    QWidget* headerRow;
    PageHeader* pageHeader = nullptr;
    SegmentedPicker* tabs = nullptr;
    QPointer<QWidget> view;
    QVBoxLayout* layout;
    SettingsPage shown;
    std::optional<PageColumnPlace> placed;
    ViewRefresh modelRefresh;
    ViewRefresh navigationRefresh;
};

}  // namespace fenwarden
