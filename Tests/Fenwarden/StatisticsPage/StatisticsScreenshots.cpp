/*
 * Brings the statistics page into its states, periods and lists and saves a picture of each; the
 * pictures themselves are not compared here. `SetUp` fills the model with computed, repeatable
 * traffic before a page exists, and each test then opens the page at a size of its own. From there
 * a test changes the model and calls `shoot`, which settles before saving. The order of model
 * changes matters, since a change of period clears the selection.
 */
#include <QMenu>

#include "Fenwarden/Controls/Views/SearchField.h"
#include "Fenwarden/StatisticsPage/Views/TrafficChart.h"
#include "Fenwarden/Support/Screenshots.h"
#include "StatisticsPageFixture.h"

namespace fenwarden::statstest {
namespace {

// The 64-bit type carries the products below: a month of 6 * 2000 megabytes is 12,000,000,000
// bytes, too many for 32 bits.
constexpr int64_t megabyte = 1000 * 1000;

// A month and a year of traffic by a handful of programs, with the
// addresses and countries of the week.
class StatisticsScreenshots : public StatisticsViewTest {
protected:
    void SetUp() override {
        StatisticsViewTest::SetUp();
        model.trafficStatistics = true;
        model.addressStatistics = true;
        const std::map<std::string, Addresses> programs{
            {"/usr/bin/firefox",
             {{"www.example.com", {{"secure", 420 * megabyte}, {"direct", 35 * megabyte}}},
              {"video.example.net", {{"secure", 910 * megabyte}}},
              {"cdn.example.org", {{"direct", 120 * megabyte}}},
              {"*", {{"secure", 12 * megabyte}, {"direct", 4 * megabyte}}}}},
            {"/usr/bin/thunderbird", {{"mail.example.org", {{"direct", 64 * megabyte}}}}},
            {"/usr/lib/apt/methods/http", {{"deb.example.org", {{"direct", 300 * megabyte}}}}},
            {"/usr/bin/ssh", {{"192.0.2.10", {{"secure", 3 * megabyte}}}}},
            {"/usr/bin/curl", {{"api.example.com", {{"secure", 900 * 1000}, {"direct", 120 * 1000}}}}},
            {"/opt/a-program-with-a-very-long-name-indeed/bin/the-long-named-helper-program",
             {{"www.example.com", {{"secure", 20 * megabyte}}}}},
        };
        give(programs);
        // Taken after `give`, so the countries are added to the record that stands in the model
        // then, and its other fields stay as they are.
        TrafficReport::Addresses record = model.trafficAddresses.get();
        record.countries = std::map<std::string, RouteBytes>{
            {"DE", {{"secure", 900 * megabyte}}},
            {"NL", {{"direct", 400 * megabyte}}},
            {"US", {{"secure", 300 * megabyte}, {"direct", 100 * megabyte}}},
        };
        model.trafficAddresses = record;
        // Serves as the template for the other days and months: the copies keep its programs and
        // differ in key and totals.
        const Day today = model.traffic.get().front();
        std::vector<Day> days;
        // Runs from the oldest day to the newest. With today added last this makes 30 records, 17
        // November to 16 December, one for each bucket of the month.
        for (int back = 29; back >= 1; --back) {
            Day earlier = today;
            // Steps of 86400 seconds land on midnight only while no clock change lies between the
            // first day and 16 December.
            const Date date = localDate(2026, 12, 16).adding(-86400.0 * back);
            earlier.day = stats::Summary::dayKey(date);
            // The remainders give uneven but repeatable bars. For `back` = 1, 37 % 11 is 4, so 5 *
            // 90 = 450 megabytes secure, and 53 % 7 is 4, so 5 * 60 = 300 direct.
            earlier.secure = (back * 37 % 11 + 1) * 90 * megabyte;
            earlier.direct = (back * 53 % 7 + 1) * 60 * megabyte;
            // Empties the days 4, 13 and 22 back, which are 12 December, 3 December and 24
            // November, so the chart shows gaps too.
            if (back % 9 == 4) earlier.secure = earlier.direct = 0;
            days.push_back(earlier);
        }
        Day last = today;
        last.secure = 1365 * megabyte;
        last.direct = 523 * megabyte;
        // Both lists need their 24 entries before the loop writes into them by index. Hour 7 gets
        // 91 % 9 + 1 = 2 times 40 megabytes secure; hours outside 7 to 15 stay 0.
        last.secureHours = std::vector<int64_t>(24, 0);
        last.directHours = std::vector<int64_t>(24, 0);
        for (int hour = 7; hour <= 15; ++hour) {
            (*last.secureHours)[hour] = (hour * 13 % 9 + 1) * 40 * megabyte;
            (*last.directHours)[hour] = (hour * 7 % 5 + 1) * 25 * megabyte;
        }
        days.push_back(last);
        model.traffic = days;
        std::vector<Day> months;
        for (int month = 1; month <= 12; ++month) {
            Day record = today;
            // Month keys have two digits, as in "2026-03", to match the keys the year's buckets
            // look for.
            record.day = "2026-" + std::string(month < 10 ? "0" : "") + std::to_string(month);
            record.secure = (month * 7 % 5 + 2) * 2000 * megabyte;
            record.direct = (month * 3 % 4 + 1) * 1500 * megabyte;
            months.push_back(record);
        }
        model.trafficMonths = months;
    }

    void shoot(std::string_view state) {
        time.settle();
        testsupport::saveScreenshots(*page, "statistics", state);
    }

    void hover(int day) {
        TrafficChart& chart = page->chart();
        const auto x = chart.xOf(localDate(2026, 12, day, 12));
        ASSERT_TRUE(x);
        pointerMove(chart, QPoint(int(*x), 80));
    }
};

TEST_F(StatisticsScreenshots, States) {
    // Kept aside so the empty states can be shot first and the same records put back for the
    // paused one, which needs records with recording off.
    const auto traffic = model.traffic.get();
    const auto months = model.trafficMonths.get();
    model.trafficStatistics = false;
    model.traffic = {};
    model.trafficMonths = {};
    open(QSize(720, 640));
    shoot("off");
    model.trafficStatistics = true;
    shoot("recording-empty");
    model.filterUnreachable = true;
    shoot("recording-unreachable");
    model.filterUnreachable = false;
    model.trafficStatistics = false;
    model.traffic = traffic;
    model.trafficMonths = months;
    model.proxyElsewhere = true;
    shoot("paused");
}

TEST_F(StatisticsScreenshots, Periods) {
    open(QSize(720, 900));
    const std::pair<TrafficPeriod, const char*> periods[] = {{TrafficPeriod::today, "today"},
                                                            {TrafficPeriod::week, "week"},
                                                            {TrafficPeriod::month, "month"},
                                                            {TrafficPeriod::year, "year"}};
    for (const auto& [period, name] : periods) {
        model.trafficPeriod = period;
        shoot(name);
    }
    // The loop ends on the year. The return to the week has to settle before a day is selected, or
    // the period change would clear that selection.
    model.trafficPeriod = TrafficPeriod::week;
    time.settle();
    model.trafficSelected = localDate(2026, 12, 16, 0);
    shoot("week-selected");
    // A selected bar has no click hint in its readout, so 16 December is released before it is
    // hovered.
    model.trafficSelected = std::nullopt;
    time.settle();
    hover(10);
    testsupport::saveScreenshots(*page, "statistics-chart", "hover-first");
    // 10 and 16 December are the outer bars of the week, where the readout is held inside the plot
    // instead of centred on its bar.
    hover(16);
    testsupport::saveScreenshots(*page, "statistics-chart", "hover-last");
}

TEST_F(StatisticsScreenshots, Lists) {
    open(QSize(720, 1100));
    page->page().verticalScrollBar()->setValue(420);
    shoot("list-programs");
    model.trafficOpened = std::set<std::string>{"/usr/bin/firefox"};
    shoot("list-program-open");
    model.trafficOpened = std::set<std::string>{};
    model.trafficList = TrafficList::addresses;
    shoot("list-addresses");
    model.trafficList = TrafficList::countries;
    shoot("list-countries");
    model.trafficList = TrafficList::programs;
    model.trafficSearch = "example.org";
    shoot("list-search");
    // The whole list has to be back before `toggle()` is looked up and dereferenced.
    model.trafficSearch = "";
    time.settle();
    pointerClick(*toggle());
    shoot("list-show-all");

    // The menus are saved without being popped up, so polishing and sizing, which showing them
    // would bring, are done by hand.
    for (QToolButton* button : {&page->lists().routeMenu(), &page->lists().sortMenu()}) {
        QMenu& menu = *button->menu();
        menu.ensurePolished();
        menu.adjustSize();
        testsupport::saveScreenshots(menu, "statistics-menu", button == &page->lists().routeMenu() ? "route" : "sort");
    }
}

}  // namespace
}  // namespace fenwarden::statstest
