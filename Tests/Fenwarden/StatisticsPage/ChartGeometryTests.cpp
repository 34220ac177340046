/*
 * Checks the arithmetic that places the traffic chart's parts, without drawing anything. A summary
 * made for a period supplies the buckets; from it come the ticks, both axes, the bucket under the
 * pointer, the readout beside it and what a click selects. The fixture's current day is 16
 * December 2026, so a week runs from the 10th to the 16th, and the expected dates and labels rest
 * on that.
 */
#include "Fenwarden/StatisticsPage/ChartGeometry.h"

#include <cmath>

#include "StatisticsFixture.h"

namespace fenwarden::statstest {
namespace {

using stats::Summary;

class ChartGeometryTest : public StatisticsTest {
protected:
    // Days and months default to none, because ticks and labels have to come out right for a
    // period without any traffic.
    Summary summary(TrafficPeriod period, std::vector<Day> days = {}, std::vector<Day> months = {}) {
        return Summary(days, months, period, std::nullopt, calendar, now());
    }
    std::vector<std::string> labels(TrafficPeriod period, const Summary& made) {
        std::vector<std::string> texts;
        for (const Date tick : ChartGeometry::ticks(made, period, calendar)) {
            texts.push_back(ChartGeometry::xLabel(tick, period, calendar, now(), "en"));
        }
        return texts;
    }
};

TEST_F(ChartGeometryTest, TicksAndLabelsPerPeriod) {
    // Hours are labelled every three, the week's last day reads Today instead of its date, and the
    // month has a tick every seventh day, each on a Sunday.
    const struct {
        TrafficPeriod period;
        std::vector<std::string> labels;
    } cases[] = {
        {TrafficPeriod::today, {"12", "3", "6", "9", "12", "3", "6", "9"}},
        {TrafficPeriod::week, {"10 Thu", "11 Fri", "12 Sat", "13 Sun", "14 Mon", "15 Tue", "Today"}},
        {TrafficPeriod::month, {"Nov 22", "Nov 29", "Dec 6", "Dec 13"}},
        {TrafficPeriod::year, {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(toString(c.period)));
        EXPECT_EQ(labels(c.period, summary(c.period)), c.labels);
    }
    const auto ticks = ChartGeometry::ticks(summary(TrafficPeriod::week), TrafficPeriod::week, calendar);
    // A tick stands at noon, not at midnight, so the label sits under the middle of its bar.
    EXPECT_EQ(ticks.back(), localDate(2026, 12, 16, 12)) << "at the bucket's middle";
}

TEST_F(ChartGeometryTest, PeriodConstants) {
    const struct {
        TrafficPeriod period;
        std::string label;
        double width;
    } cases[] = {
        {TrafficPeriod::today, "Traffic by hour", 26},
        {TrafficPeriod::week, "Traffic by day", 26},
        {TrafficPeriod::month, "Traffic by day", 12},
        {TrafficPeriod::year, "Traffic by month", 36},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ChartGeometry::accessibilityLabel(c.period), c.label);
        EXPECT_EQ(ChartGeometry::hoverWidth(c.period), c.width);
    }
}

TEST_F(ChartGeometryTest, EmptinessAndOpacity) {
    EXPECT_TRUE(ChartGeometry::isEmpty(summary(TrafficPeriod::week)));
    EXPECT_TRUE(ChartGeometry::isEmpty(Summary{}));
    const auto made = summary(TrafficPeriod::week, {day("2026-12-14", 0, 3)});
    EXPECT_FALSE(ChartGeometry::isEmpty(made));
    // The week starts on the 10th, so index 4 is the 14th, the day with traffic, and index 5 is
    // the 15th.
    const auto& bucket = made.buckets[4];
    const auto& other = made.buckets[5];
    EXPECT_EQ(ChartGeometry::opacity(other, std::nullopt), 1.0);
    EXPECT_EQ(ChartGeometry::opacity(bucket, bucket.start), 1.0);
    EXPECT_EQ(ChartGeometry::opacity(other, bucket.start), 0.35);
    // A selection is matched by the exact start of a bucket. A time slightly later lies inside the
    // bucket but still leaves it dimmed.
    EXPECT_EQ(ChartGeometry::opacity(bucket, bucket.start.adding(1)), 0.35) << "a selection matching no start";
}

TEST_F(ChartGeometryTest, ReadoutStaysInsideThePlot) {
    const auto made = summary(TrafficPeriod::week, {day("2026-12-10", 1, 2), day("2026-12-16", 3, 4)});
    // The first bucket's readout is held at the plot's left edge, 40. The last one's is held at
    // the right: 740 less 250 is 490. In the narrow plot both limits can't be kept, and the right
    // one wins: 240 less 250 is -10. The top is always 4 below the plot's own.
    const struct {
        const char* name;
        ChartGeometry::Plot plot;
        Date hovered;
        double left;
        std::optional<std::string> hint;
    } cases[] = {
        {"first bucket", {40, 10, 740, 170}, localDate(2026, 12, 10, 0), 40, "Clicking a bar shows that day's data."},
        {"last bucket", {40, 10, 740, 170}, localDate(2026, 12, 16, 0), 490, "Clicking a bar shows that day's data."},
        {"a 200-wide plot", {40, 10, 240, 170}, localDate(2026, 12, 10, 0), -10, "Clicking a bar shows that day's data."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The axis is absent when there is nothing to span; a summary with buckets has one, so it
        // can be read directly.
        const auto axis = *ChartGeometry::xAxis(made, TrafficPeriod::week, c.plot.width(), calendar);
        const auto readout =
            ChartGeometry::readout(made, TrafficPeriod::week, c.hovered, std::nullopt, c.plot, axis, calendar, now());
        ASSERT_TRUE(readout);
        EXPECT_DOUBLE_EQ(readout->left, c.left);
        EXPECT_EQ(readout->top, 14);
        EXPECT_EQ(readout->hint, c.hint);
    }
    const auto axis = *ChartGeometry::xAxis(made, TrafficPeriod::week, 700, calendar);
    // The hovered day is also the selected one, so a click would bring nothing new and the hint is
    // left out.
    const auto selected = ChartGeometry::readout(made, TrafficPeriod::week, localDate(2026, 12, 16, 0),
                                                 localDate(2026, 12, 16, 0), {0, 0, 700, 160}, axis, calendar, now());
    EXPECT_EQ(selected->title, "Today");
    EXPECT_EQ(selected->hint, std::nullopt);
    // The 12th lies between the two days with traffic but has none itself.
    EXPECT_EQ(ChartGeometry::readout(made, TrafficPeriod::week, localDate(2026, 12, 12, 0), std::nullopt,
                                     {0, 0, 700, 160}, axis, calendar, now()),
              std::nullopt)
        << "an empty bucket has no readout";
}

TEST_F(ChartGeometryTest, Hints) {
    const Date start = localDate(2026, 3, 1, 0);
    // Hours can't be opened by a click, so today's chart never gives a hint.
    EXPECT_EQ(ChartGeometry::hint(TrafficPeriod::today, start, std::nullopt), std::nullopt);
    EXPECT_EQ(ChartGeometry::hint(TrafficPeriod::month, start, std::nullopt), "Clicking a bar shows that day's data.");
    // Another month being selected doesn't matter; the hint disappears only for the month that is
    // selected itself, as the last check shows.
    EXPECT_EQ(ChartGeometry::hint(TrafficPeriod::year, start, localDate(2026, 4, 1, 0)),
              "Clicking a bar shows that month's data.");
    EXPECT_EQ(ChartGeometry::hint(TrafficPeriod::year, start, start), std::nullopt);
}

TEST_F(ChartGeometryTest, PointerAndClicks) {
    const auto made = summary(TrafficPeriod::week, {day("2026-12-14", 1, 0)});
    const auto axis = *ChartGeometry::xAxis(made, TrafficPeriod::week, 700, calendar);
    // Seven days over 700 points make 100 a day, with the axis ending at midnight after the last
    // day. Position 450 thus falls on the 14th, and 550 on the 15th, which is empty and so can't
    // be hovered.
    EXPECT_EQ(axis.x(localDate(2026, 12, 10, 0)), 0);
    EXPECT_EQ(axis.x(localDate(2026, 12, 17, 0)), 700);
    EXPECT_EQ(ChartGeometry::hovered(made, axis.date(450)), localDate(2026, 12, 14, 0));
    EXPECT_EQ(ChartGeometry::hovered(made, axis.date(550)), std::nullopt);
    EXPECT_EQ(ChartGeometry::clickSelects(made, TrafficPeriod::week, localDate(2026, 12, 14, 0)),
              localDate(2026, 12, 14, 0));
    EXPECT_EQ(ChartGeometry::clickSelects(made, TrafficPeriod::today, localDate(2026, 12, 14, 0)), std::nullopt);
}

TEST_F(ChartGeometryTest, YAxis) {
    // The larger day holds 1,700,000 in all, and the axis runs on to the next full tick at
    // 2,000,000. The negative day must not pull the axis below zero.
    const auto axis = ChartGeometry::yAxis(summary(TrafficPeriod::week, {day("2026-12-14", 1'300'000, 400'000),
                                                                         day("2026-12-15", -5, -5)}));
    EXPECT_EQ(axis.ticks, (std::vector<double>{0, 1'000'000, 2'000'000}));
    EXPECT_EQ(axis.top, 2'000'000);
    // Zero is a bare 0 without a unit, fractions of a byte count as 0 bytes, 1999.9 rounds up to 2
    // KB, and a value that is no number gets no label.
    const struct {
        double value;
        std::string label;
    } cases[] = {
        {0, "0"}, {1'000'000, "1 MB"}, {1999.9, "2 KB"}, {0.5, "0 bytes"}, {std::nan(""), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ChartGeometry::yLabel(c.value, "en"), c.label) << c.value;
}

}  // namespace
}  // namespace fenwarden::statstest
