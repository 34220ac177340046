#pragma once

#include <functional>
#include <string>

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "Fenwarden/PlatformUI/ViewRefresh.h"
#include "Fenwarden/SettingsWindow/FilterTab.h"

namespace fenwarden {

class LimitsButton;
class Page;
class SwitchLine;
class SymbolView;
class UIModel;
class Warning;

// One radio-style route option: the mark, its title (with limitations
// when it has any) and its detail. The mark always chooses; the text only
// while enabled and not chosen.
class RouteOption final : public QWidget {
public:
    RouteOption(std::function<void()> choose, QWidget* parent = nullptr);

    void show(const RouteOptionContent& content);
    QAbstractButton& mark() { return *radio; }
    LimitsButton* limits() const { return limitsButton; }
    // A tap on the option's text.
    void tapText();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void showEnabled();

    std::function<void()> choose;
    QAbstractButton* radio;
    QLabel* title;
    QLabel* detail;
    LimitsButton* limitsButton;
    bool chosen = false;
};

// The page "Filter": the list mode, the route choice and two advanced
// switches, every text following the mode in force.
class FilterPage final : public QWidget {
public:
    explicit FilterPage(UIModel& model, QWidget* parent = nullptr);

    void refresh();
    RouteOption& byList() { return *listOption; }
    RouteOption& byProgram() { return *programOption; }
    // The problem line, none while it is hidden.
    QWidget* problem() const;
    QLabel& modeTitle() { return *modeLabel; }
    QPushButton& changeMode() { return *changeButton; }
    SwitchLine& checkLookups() { return *lookupsSwitch; }
    SwitchLine& checkRoutes() { return *routesSwitch; }

private:
    UIModel& model;
    QLabel* modeLabel;
    QLabel* modeNote;
    QPushButton* changeButton;
    RouteOption* listOption;
    RouteOption* programOption;
    QWidget* problemLine;
    Warning* problemText;
    SwitchLine* lookupsSwitch;
    SwitchLine* routesSwitch;
    ViewRefresh modelRefresh;
};

}  // namespace fenwarden
