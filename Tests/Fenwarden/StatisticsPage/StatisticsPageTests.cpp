/*
 * Opens the whole statistics page on a model and checks what a user would see and be able to
 * click. The tests write model fields, let `time.settle()` carry the change to the widgets, then
 * read the widgets; clicks take the opposite path and are checked in the model. Because values
 * reach the page with a delay, an expectation placed before the settle would read the former
 * state.
 */
#include <QLayout>

#include "Fenwarden/Controls/Views/SegmentedPicker.h"
#include "Fenwarden/Controls/Views/SwitchLine.h"
#include "Fenwarden/StatisticsPage/Views/StatisticsCards.h"
#include "Fenwarden/StatisticsPage/Views/TrafficChart.h"
#include "StatisticsPageFixture.h"

namespace fenwarden::statstest {
namespace {

class StatisticsPageTest : public StatisticsViewTest {
protected:
    // A week of traffic by six programs.
    void giveWeek() {
        // The programs get 100 to 600 bytes, six different totals, and are enough of them for the
        // list to have a toggle that `Selection` can click.
        std::map<std::string, Addresses> programs;
        for (int index = 1; index <= 6; ++index) {
            programs["/bin/p" + std::to_string(index)]["host.example"] = {{"secure", 100 * index}};
        }
        give(programs);
        // Two equal records, oldest first. Both days need traffic, since the chart takes no click
        // on an empty bucket.
        Day earlier = model.traffic.get().front();
        earlier.day = "2026-12-14";
        model.traffic = {earlier, model.traffic.get().front()};
    }

    std::string detail() { return page->total(0).detail().text().toStdString(); }
};

TEST_F(StatisticsPageTest, States) {
    open();
    // Off: the invitation alone, 20 below it.
    EXPECT_TRUE(page->offView().isVisible());
    EXPECT_FALSE(page->dataView().isVisible());
    EXPECT_FALSE(page->settingsSection().isVisible());
    EXPECT_EQ(page->mainContent().layout()->contentsMargins().bottom(), 20);

    // Paused: the note above the period row, the address switch disabled.
    giveWeek();
    time.settle();
    EXPECT_FALSE(page->offView().isVisible());
    ASSERT_TRUE(page->pausedNote().isVisible());
    EXPECT_LT(page->pausedNote().y(), page->periodRow().y());
    EXPECT_TRUE(page->settingsSection().isVisible());
    EXPECT_FALSE(page->addresses().isEnabled());
    EXPECT_EQ(page->mainContent().layout()->contentsMargins().bottom(), 0);

    // Recording without data: zero totals, the chart's text, no lists, no clearing.
    model.traffic = {};
    model.trafficStatistics = true;
    time.settle();
    EXPECT_FALSE(page->pausedNote().isVisible());
    EXPECT_TRUE(page->addresses().isEnabled());
    EXPECT_EQ(page->total(0).bytes().text().toStdString(), "0 bytes");
    EXPECT_EQ(page->chart().accessibleName().toStdString(), "No data for the chosen period.");
    EXPECT_FALSE(page->lists().isVisible());
    EXPECT_FALSE(page->clearButton().isEnabled());

    // The records were emptied above, so switching recording off leads to the invitation again;
    // with records left it would be the paused state.
    model.trafficStatistics = false;
    time.settle();
    ASSERT_TRUE(page->offView().isVisible());
    click(&page->turnOn());
    EXPECT_TRUE(model.trafficStatistics.get());
    EXPECT_TRUE(page->dataView().isVisible());
}

TEST_F(StatisticsPageTest, TrafficTheDaemonDidNotGiveIsNotCalledNone) {
    model.trafficStatistics = true;
    model.filterUnreachable = true;
    open();
    // A dash stands for an unknown amount, as opposed to the "0 bytes" expected further down once
    // the filter can be reached.
    for (int card = 0; card < 3; ++card) EXPECT_EQ(page->total(card).bytes().text().toStdString(), "—") << card;
    EXPECT_EQ(page->chart().accessibleName().toStdString(), "The filter isn't reachable");

    model.addressStatistics = true;
    model.trafficList = TrafficList::addresses;
    giveWeek();
    // The page shows the week, whose span key is "7", so addresses kept for "30" don't belong to
    // it and the list gives the reason instead of rows.
    model.trafficAddressesSpan = "30";
    time.settle();
    // The 4 bytes are the two day records' own totals, 2 each, and not the sum of their programs'
    // bytes.
    EXPECT_EQ(page->total(0).bytes().text().toStdString(), "4 bytes") << "what it gave before stays";
    EXPECT_EQ(page->logic().addressList().emptyText, "The filter isn't reachable") << "addresses of another span";

    model.filterUnreachable = false;
    model.traffic = {};
    time.settle();
    EXPECT_EQ(page->total(0).bytes().text().toStdString(), "0 bytes");
    EXPECT_EQ(page->chart().accessibleName().toStdString(), "No data for the chosen period.");
}

TEST_F(StatisticsPageTest, Selection) {
    model.trafficStatistics = true;
    giveWeek();
    open();
    EXPECT_FALSE(page->wholePeriod().isVisible());
    TrafficChart& chart = page->chart();
    // Noon is the middle of a day's bucket, so the click lands on its bar. A failed ASSERT leaves
    // just this lambda, and the expectations after the call still run.
    const auto clickDay = [&](int day) {
        const auto x = chart.xOf(localDate(2026, 12, day, 12));
        ASSERT_TRUE(x);
        pointerClick(chart, QPoint(int(*x), 80));
        time.settle();
    };
    clickDay(16);
    EXPECT_EQ(model.trafficSelected.get(), localDate(2026, 12, 16, 0));
    EXPECT_TRUE(page->wholePeriod().isVisible());
    EXPECT_EQ(detail(), "in December 16");
    clickDay(16);
    EXPECT_EQ(model.trafficSelected.get(), std::nullopt);
    EXPECT_FALSE(page->wholePeriod().isVisible());
    EXPECT_EQ(detail(), "in 7 days");

    // Another selection, and a period change, collapse the list.
    click(toggle());
    ASSERT_TRUE(page->logic().showsAll);
    clickDay(14);
    EXPECT_FALSE(page->logic().showsAll);
    // 14 December is still selected here, so the period change below has both a selection and an
    // expanded list to clear.
    click(toggle());
    ASSERT_TRUE(page->logic().showsAll);
    click(page->periodPicker().segment(int(TrafficPeriod::month)));
    EXPECT_EQ(model.trafficPeriod.get(), TrafficPeriod::month);
    EXPECT_EQ(model.trafficSelected.get(), std::nullopt);
    EXPECT_FALSE(page->logic().showsAll);
    EXPECT_FALSE(page->wholePeriod().isVisible());

    // Today never offers the whole period.
    model.trafficPeriod = TrafficPeriod::today;
    time.settle();
    // Set after the period has settled, because a period change drops the selection and the check
    // below would then pass without testing anything.
    model.trafficSelected = localDate(2026, 12, 16, 0);
    time.settle();
    EXPECT_FALSE(page->wholePeriod().isVisible());
    EXPECT_EQ(detail(), "today");
}

}  // namespace
}  // namespace fenwarden::statstest
