#pragma once

#include <functional>
#include <vector>

#include <QLabel>
#include <QToolButton>
#include <QWidget>

#include "Fenwarden/StatisticsPage/StatisticsTab.h"
#include "Fenwarden/StatisticsPage/Views/ScrolledRows.h"

class QActionGroup;
class QPushButton;

namespace fenwarden {

class SearchField;
class SegmentedPicker;

// The lower half of the statistics page: the header with the choice of
// list, the search, the route and the order, the explanation, and the card
// of the chosen list, whose rows exist only where the page shows them.
class StatisticsListsView final : public QWidget {
public:
    // `changed` runs after a choice that lives on the page rather than in the
    // model (showing all rows or fewer), for the page to draw again.
    StatisticsListsView(StatisticsTab& tab, std::function<void()> changed, QWidget* parent = nullptr);

    void refresh(const stats::Summary& summary);

    SegmentedPicker& listPicker() { return *picker; }
    QLabel& programsTitle() { return *headline; }
    SearchField& search() { return *searchField; }
    QToolButton& routeMenu() { return *routeButton; }
    QToolButton& sortMenu() { return *sortButton; }
    QLabel& explanation() { return *explanationLabel; }
    ScrolledRows& rows() { return *lines; }
    // Whether the header stands on one line.
    bool headerOnOneLine() const;

private:
    using Lines = std::vector<ScrolledRows::Line>;

    void programLines(Lines& into, const stats::Summary& summary);
    void addressLines(Lines& into);
    void countryLines(Lines& into);
    void subLines(Lines& into, const StatisticsTab::SubList& sub, const std::string& row, bool ofProgram);
    void toggleLine(Lines& into, const StatisticsTab::ShownPart& shown, bool small, std::function<void()> toggle);
    void emptyLine(Lines& into, const std::string& text);
    void refreshMenus();

    StatisticsTab& tab;
    std::function<void()> changed;
    SegmentedPicker* picker;
    QLabel* headline;
    SearchField* searchField;
    QToolButton* routeButton;
    QToolButton* sortButton;
    QActionGroup* routes;
    QActionGroup* sorts;
    QWidget* header;
    QLabel* explanationLabel;
    ScrolledRows* lines;
};

}  // namespace fenwarden
