/*
 * Puts the statistics page on screen for the view tests and finds its rows and toggles. A test
 * fills the model through give(), calls open() and then reads the rows; the helpers that look for
 * widgets need an open page. They see the rows built at that moment, so a row scrolled far out of
 * view is not found.
 */
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <QPushButton>
#include <QScrollBar>

#include "Fenwarden/Controls/Views/Page.h"
#include "Fenwarden/Core/BridgeServices.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/StatisticsPage/Views/ScrolledRows.h"
#include "Fenwarden/StatisticsPage/Views/StatisticsListsView.h"
#include "Fenwarden/StatisticsPage/Views/StatisticsPage.h"
#include "Fenwarden/StatisticsPage/Views/StatisticsRows.h"
#include "Pointer.h"
#include "StatisticsFixture.h"

namespace fenwarden::statstest {

using Addresses = std::map<std::string, RouteBytes>;

// The statistics page on screen over a model of its own, without a bridge.
class StatisticsViewTest : public StatisticsTest {
protected:
    // Settles before returning, so the rows are there for the caller. A second call replaces the
    // page and leaves earlier widget pointers dangling.
    StatisticsPage& open(QSize size = QSize(720, 800)) {
        page = std::make_unique<StatisticsPage>(model, navigation);
        page->resize(size);
        page->show();
        time.settle();
        return *page;
    }

    // The week's address statistics with the programs' totals in today's
    // record, or only the totals when address statistics are off.
    void give(const std::map<std::string, Addresses>& programs) {
        std::map<std::string, RouteBytes> totals;
        for (const auto& [program, addresses] : programs) {
            for (const auto& [address, routes] : addresses) {
                for (const auto& [route, bytes] : routes) totals[program][route] += bytes;
            }
        }
        TrafficReport::Addresses record;
        record.day = "7";
        record.programs = programs;
        model.trafficAddresses = record;
        model.trafficAddressesSpan = "7";
        model.traffic = {day("2026-12-16", 1, 1, totals)};
    }

    // The rows built now, top to bottom.
    std::vector<StatisticsRow*> rows() {
        std::vector<StatisticsRow*> found;
        for (const auto& [index, widget] : page->lists().rows().built()) {
            // The built lines also hold other widgets, such as the toggle, which the cast leaves
            // out.
            if (auto* row = dynamic_cast<StatisticsRow*>(widget)) found.push_back(row);
        }
        return found;
    }

    std::vector<std::string> rowIds(StatisticsRow::Kind kind) {
        std::vector<std::string> ids;
        for (StatisticsRow* row : rows()) {
            if (row->kind() == kind) ids.push_back(row->id());
        }
        return ids;
    }

    // Sub-rows are skipped, as an address can be a row of its own in one list and a sub-row in
    // another. Null when no such row is built.
    StatisticsRow* row(const std::string& id) {
        for (StatisticsRow* shown : rows()) {
            if (shown->id() == id && shown->kind() != StatisticsRow::Kind::sub) return shown;
        }
        return nullptr;
    }

    // The list's toggle button, none while there is none.
    QPushButton* toggle() {
        for (const auto& [index, widget] : page->lists().rows().built()) {
            // Matches "Show All (6)" as well as "Show Fewer"; with several toggles the topmost is
            // returned.
            if (auto* button = widget->findChild<QPushButton*>()) {
                if (button->text().startsWith("Show")) return button;
            }
        }
        return nullptr;
    }

    void click(QWidget* widget) {
        // A null widget fails the test but leaves just this function; the caller runs on.
        ASSERT_TRUE(widget);
        pointerClick(*widget);
        time.settle();
    }

    UIModel model;
    SettingsNavigation navigation{SettingsPage::statistics};
    // Declared last, so the page is destroyed before the model and the navigation it was given.
    std::unique_ptr<StatisticsPage> page;
};

}  // namespace fenwarden::statstest
