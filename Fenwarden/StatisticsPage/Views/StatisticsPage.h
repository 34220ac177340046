#pragma once

#include <optional>

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "Fenwarden/Core/BridgeServices.h"
#include "Fenwarden/PlatformUI/ViewRefresh.h"
#include "Fenwarden/StatisticsPage/StatisticsFeed.h"
#include "Fenwarden/StatisticsPage/StatisticsTab.h"

namespace fenwarden {

class Page;
class SegmentedPicker;
class StatisticsListsView;
class SwitchLine;
class Total;
class TrafficChart;
class UIModel;

// The statistics page: an invitation to turn the recording on while there
// is nothing to show; else the period, its totals, the chart and the
// lists; below, the switches and the clearing of the data. While it exists
// it asks the filter for statistics whenever the settings window is
// visible.
class StatisticsPage final : public QWidget {
public:
    StatisticsPage(UIModel& model, SettingsNavigation& navigation, QWidget* parent = nullptr);

    void refresh();

    StatisticsTab& logic() { return tab; }
    Page& page() { return *scroller; }
    QWidget& mainContent() { return *main; }
    QWidget& offView() { return *off; }
    QPushButton& turnOn() { return *turnOnButton; }
    QWidget& dataView() { return *data; }
    QWidget& pausedNote() { return *paused; }
    QWidget& periodRow() { return *periods; }
    SegmentedPicker& periodPicker() { return *periodChoice; }
    QPushButton& wholePeriod() { return *wholePeriodButton; }
    Total& total(int index) { return *totals[index]; }
    TrafficChart& chart() { return *trafficChart; }
    StatisticsListsView& lists() { return *listsView; }
    QWidget& settingsSection() { return *settings; }
    SwitchLine& recording() { return *recordingSwitch; }
    SwitchLine& addresses() { return *addressesSwitch; }
    QLabel& proxyNote() { return *proxyLabel; }
    QPushButton& clearButton() { return *clear; }

private:
    QWidget* makeOffView();
    QWidget* makeDataView();
    QWidget* makeSettings();
    void applyResets();

    UIModel& model;
    SettingsNavigation& navigation;
    StatisticsTab tab;
    Page* scroller;
    QWidget* main;
    QWidget* off;
    QPushButton* turnOnButton;
    QWidget* data;
    QWidget* paused;
    QWidget* periods;
    SegmentedPicker* periodChoice;
    QPushButton* wholePeriodButton;
    Total* totals[3];
    TrafficChart* trafficChart;
    StatisticsListsView* listsView;
    QWidget* settings;
    SwitchLine* recordingSwitch;
    SwitchLine* addressesSwitch;
    QLabel* proxyLabel;
    QPushButton* clear;
    // What the resets compare with: the values of the last drawing.
    TrafficPeriod lastPeriod;
    std::optional<platform::Date> lastSelected;
    std::optional<TrafficRoute> lastRoute;
    TrafficList lastList;
    StatisticsFeed feed;
    ViewRefresh modelRefresh;
    ViewRefresh navigationRefresh;
};

}  // namespace fenwarden
