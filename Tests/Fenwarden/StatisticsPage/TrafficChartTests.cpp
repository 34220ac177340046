/*
 * Moves and clicks a pointer over a real chart widget and checks the hovered bucket, the readout
 * and the reported selections. Data goes in through `show`, which builds a summary and hands it
 * over; clicks come out through the callback, which collects dates in `selections`. The chart
 * doesn't select anything by itself, so a test that needs a selected bar passes it in with `show`.
 */
#include "Fenwarden/StatisticsPage/Views/TrafficChart.h"

#include <QApplication>
#include <QLabel>

#include "Fenwarden/StatisticsPage/Views/StatisticsCards.h"
#include "Pointer.h"
#include "StatisticsFixture.h"

namespace fenwarden::statstest {
namespace {

using stats::Summary;

// Seven days of traffic but for an empty 13 December, on a chart 600 wide.
class TrafficChartTest : public StatisticsTest {
protected:
    // The chart has to be shown, since Qt reports a child such as the readout as visible only when
    // its parents are.
    void SetUp() override {
        StatisticsTest::SetUp();
        chart.resize(600, TrafficChart::chartHeight);
        chart.show();
        show(TrafficPeriod::week);
    }

    // Builds the summary anew, so an edit of `days` takes effect only with the next call. The
    // selection goes to the chart alone and doesn't narrow the summary.
    void show(TrafficPeriod period, std::optional<Date> selected = std::nullopt) {
        chart.setData(Summary(days, {}, period, std::nullopt, calendar, now()), period, selected,
                      "No data for the chosen period.");
    }

    // Where the middle of a day's bar is.
    QPoint at(int day, double shift = 0) {
        // EXPECT, because ASSERT can't be used in a function that returns a value; the fallback to
        // 0 lets the test go on to its own checks.
        const auto x = chart.xOf(localDate(2026, 12, day, 12));
        EXPECT_TRUE(x);
        return QPoint(int(x.value_or(0) + shift), 80);
    }

    void move(QPoint point) { pointerMove(chart, point); }

    std::vector<Day> days{day("2026-12-10", 100, 300), day("2026-12-11", 1000, 0), day("2026-12-12", 5, 5),
                          day("2026-12-14", 40, 2),    day("2026-12-15", 10, 10), day("2026-12-16", 700, 70)};
    // Declared before the chart, whose callback writes to it.
    std::vector<Date> selections;
    TrafficChart chart{[this](Date start) { selections.push_back(start); }};
};

TEST_F(TrafficChartTest, HoverPlacesTheReadoutInsideThePlot) {
    const auto plot = chart.plot();
    move(at(10));
    ASSERT_EQ(chart.hovered(), localDate(2026, 12, 10, 0));
    ASSERT_TRUE(chart.readout().isVisible());
    // The readout is 250 wide and would be centred on the bar. Seven bars share less than 600, so
    // the first one's middle is under 43 from the edge, too near for the 125 needed on that side.
    EXPECT_EQ(chart.readout().x(), int(plot.minX)) << "held 125 from the leading edge";
    EXPECT_EQ(chart.readout().y(), int(plot.minY) + 4);
    EXPECT_EQ(chart.readout().width(), 250);
    EXPECT_EQ(chart.readout().secure().text().toStdString(), "100 bytes");
    EXPECT_EQ(chart.readout().hint().text().toStdString(), "Clicking a bar shows that day's data.");
    // Without this the readout would take the mouse events wherever it covers the chart, and the
    // hover would be disturbed by its own readout.
    EXPECT_TRUE(chart.readout().testAttribute(Qt::WA_TransparentForMouseEvents));

    move(at(16));
    EXPECT_EQ(chart.hovered(), localDate(2026, 12, 16, 0));
    EXPECT_EQ(chart.readout().x() + 250, int(plot.maxX)) << "held 125 from the trailing edge";
    EXPECT_EQ(chart.readout().title().text().toStdString(), "Today");
}

TEST_F(TrafficChartTest, MovingWithinABarKeepsItAndAnEmptyBucketClearsIt) {
    move(at(11));
    const auto hovered = chart.hovered();
    ASSERT_EQ(hovered, localDate(2026, 12, 11, 0));
    const QPoint readoutAt = chart.readout().pos();
    // The readout follows the bucket and not the pointer, so a few points either way leave it in
    // place.
    move(at(11, 5));
    move(at(11, -5));
    EXPECT_EQ(chart.hovered(), hovered);
    EXPECT_EQ(chart.readout().pos(), readoutAt);

    move(at(13));
    EXPECT_EQ(chart.hovered(), std::nullopt) << "the empty 13 December";
    EXPECT_FALSE(chart.readout().isVisible());
    pointerClick(chart, at(13));
    EXPECT_TRUE(selections.empty()) << "an empty bucket takes no click";
}

TEST_F(TrafficChartTest, LeavingAndAPeriodSwitchClearTheHover) {
    move(at(12));
    ASSERT_TRUE(chart.hovered());
    QEvent leave(QEvent::Leave);
    // Delivered at once and not queued, so the result can be checked on the next line.
    QApplication::sendEvent(&chart, &leave);
    EXPECT_EQ(chart.hovered(), std::nullopt);
    EXPECT_FALSE(chart.readout().isVisible());

    move(at(12));
    ASSERT_TRUE(chart.hovered());
    // The month also contains 12 December with the same traffic, so it is the switch itself that
    // clears the hover.
    show(TrafficPeriod::month);
    EXPECT_EQ(chart.hovered(), std::nullopt);
    EXPECT_FALSE(chart.readout().isVisible());
}

TEST_F(TrafficChartTest, ClicksSelectExceptTodayWhichHasNoHint) {
    pointerClick(chart, at(14));
    EXPECT_EQ(selections, std::vector<Date>{localDate(2026, 12, 14, 0)});
    show(TrafficPeriod::week, localDate(2026, 12, 14, 0));
    move(at(14));
    EXPECT_FALSE(chart.readout().hint().isVisible()) << "the selected bucket has no hint";

    // The last record is today's. Hour 10 alone gets traffic, as an empty hour couldn't be
    // hovered.
    days.back().secureHours = std::vector<int64_t>(24, 0);
    (*days.back().secureHours)[10] = 500;
    show(TrafficPeriod::today);
    selections.clear();
    const auto x = chart.xOf(localDate(2026, 12, 16, 10, 30));
    ASSERT_TRUE(x);
    pointerClick(chart, QPoint(int(*x), 80));
    // The click did reach the bar, as the hover shows, so the empty list of selections means that
    // hours can't be selected.
    ASSERT_EQ(chart.hovered(), localDate(2026, 12, 16, 10));
    EXPECT_TRUE(selections.empty());
    EXPECT_FALSE(chart.readout().hint().isVisible());
    EXPECT_EQ(chart.accessibleName().toStdString(), "Traffic by hour");
}

TEST_F(TrafficChartTest, NoTrafficShowsTheTextAndNarrowPlotsAlignTheReadoutRight) {
    // A record whose counts are 0 is treated like no record at all.
    days = {day("2026-12-12", 0, 0)};
    show(TrafficPeriod::week);
    EXPECT_EQ(chart.accessibleName().toStdString(), "No data for the chosen period.");
    move(at(12));
    EXPECT_EQ(chart.hovered(), std::nullopt);

    days = {day("2026-12-12", 5, 0)};
    show(TrafficPeriod::week);
    // At 200 the chart is narrower than the 250 of the readout, which can't keep to both edges; it
    // keeps to the right one and its left side falls outside.
    chart.resize(200, TrafficChart::chartHeight);
    move(at(12));
    ASSERT_TRUE(chart.hovered());
    EXPECT_EQ(chart.readout().x() + 250, int(chart.plot().maxX));
    // The pointer isn't moved again, so the chart has to place the readout itself when its size
    // changes. Rounding to whole points accounts for the tolerance of 1.
    chart.resize(500, TrafficChart::chartHeight);
    const auto middle = chart.xOf(localDate(2026, 12, 12, 12));
    ASSERT_TRUE(middle);
    EXPECT_NEAR(chart.readout().x() + 125, *middle, 1) << "a resize while hovering moves the readout over its bar";
}

}  // namespace
}  // namespace fenwarden::statstest
