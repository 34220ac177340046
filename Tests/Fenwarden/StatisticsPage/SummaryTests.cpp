/*
 * Pins down how day and month records become the buckets, totals and program list of a period. The
 * three come from different parts of a record: bars from its key or hour lists, totals from its
 * own two fields, programs from its map of routes, so they need not add up to each other. A
 * selection narrows totals and programs but leaves the buckets whole. The fixture's clock decides
 * which buckets a period has, so tests that move it do so before building a summary.
 */
#include "Fenwarden/StatisticsPage/Summary.h"

#include <limits>

#include "StatisticsFixture.h"

namespace fenwarden::statstest {
namespace {

using stats::Summary;
// The largest count there is; sums that would pass it are expected to stop here instead of
// wrapping round to a negative number.
constexpr int64_t most = std::numeric_limits<int64_t>::max();

class SummaryTest : public StatisticsTest {
protected:
    // Reads the clock at the time of the call. Months come last here, though second in the
    // constructor, so that tests of days can leave them out.
    Summary summary(const std::vector<Day>& days, TrafficPeriod period, std::optional<Date> selected = std::nullopt,
                    const std::vector<Day>& months = {}) {
        return Summary(days, months, period, selected, calendar, now());
    }
};

// Week, month and year end with the bucket holding 16 December: six days back gives the 10th, 29
// days back gives 17 November. Today has its full 24 hours, including those still to come.
TEST_F(SummaryTest, NoRecordsGiveZeroBucketsOfEachPeriod) {
    const struct {
        TrafficPeriod period;
        size_t buckets;
        Date first;
        Date last;
    } cases[] = {
        {TrafficPeriod::today, 24, localDate(2026, 12, 16, 0), localDate(2026, 12, 16, 23)},
        {TrafficPeriod::week, 7, localDate(2026, 12, 10, 0), localDate(2026, 12, 16, 0)},
        {TrafficPeriod::month, 30, localDate(2026, 11, 17, 0), localDate(2026, 12, 16, 0)},
        {TrafficPeriod::year, 12, localDate(2026, 1, 1, 0), localDate(2026, 12, 1, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(toString(c.period)));
        const auto made = summary({}, c.period);
        ASSERT_EQ(made.buckets.size(), c.buckets);
        EXPECT_EQ(made.buckets.front().start, c.first);
        EXPECT_EQ(made.buckets.back().start, c.last);
        for (const auto& bucket : made.buckets) EXPECT_EQ(bucket.total(), 0);
        EXPECT_EQ(made.secure + made.direct, 0);
        EXPECT_TRUE(made.programs.empty());
        // With a whole of 0 there is no percentage to work out, and the text is a single space.
        EXPECT_EQ(Summary::share(made.secure, made.secure, made.direct), " ");
    }
}

TEST_F(SummaryTest, RecordsFillBucketsAndCountByPeriod) {
    // The hour lists add up to 24 and 18 while the day says 100 and 40, which shows that totals
    // are read from the day's own fields. Hour 2 gets 1 and 7; hour 3 gets 1 and 0, as the direct
    // list has ended.
    Day today = day("2026-12-16", 100, 40, {{"/bin/a", {{"secure", 100}}}});
    today.secureHours = std::vector<int64_t>(30, 1);  // longer than a day: the first 24 count
    today.directHours = std::vector<int64_t>{5, 6, 7};  // short: later hours are 0
    const Day yesterday = day("2026-12-15", 1, 2, {{"/bin/b", {{"direct", 2}}}});
    // Besides the hours, the cases cover which records count at all. Yesterday's is ignored just
    // after midnight, the first of two records for one day wins, and a key outside the week or not
    // a date is skipped. A day without hour lists still counts 9 and 9 in the totals while its
    // bars stay 0.
    const struct {
        const char* name;
        std::vector<Day> days;
        TrafficPeriod period;
        Date at;
        std::vector<std::pair<size_t, std::pair<int64_t, int64_t>>> buckets;  // index → secure, direct
        int64_t secure, direct;
        std::vector<std::string> programs;
    } cases[] = {
        {"hours of today", {yesterday, today}, TrafficPeriod::today, localDate(2026, 12, 16, 15),
         {{0, {1, 5}}, {2, {1, 7}}, {3, {1, 0}}, {23, {1, 0}}}, 100, 40, {"/bin/a"}},
        {"just after midnight, yesterday present", {yesterday}, TrafficPeriod::today, localDate(2026, 12, 16, 0, 5),
         {{0, {0, 0}}, {23, {0, 0}}}, 0, 0, {}},
        {"today without hour lists", {day("2026-12-16", 9, 9)}, TrafficPeriod::today, localDate(2026, 12, 16, 15),
         {{0, {0, 0}}}, 9, 9, {}},
        {"the first of two equal keys", {day("2026-12-16", 1, 1), day("2026-12-16", 50, 50)}, TrafficPeriod::week,
         localDate(2026, 12, 16, 15), {{6, {1, 1}}}, 1, 1, {}},
        {"keys outside the week", {day("2026-12-09", 5, 5), day("2026-12-17", 6, 6), day("someday", 7, 7),
                                   day("2026-12-10", 1, 0)},
         TrafficPeriod::week, localDate(2026, 12, 16, 15), {{0, {1, 0}}}, 1, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before the summary is made, because the helper takes the time from the
        // fixture.
        setNow(c.at);
        const auto made = summary(c.days, c.period);
        for (const auto& [index, bytes] : c.buckets) {
            ASSERT_LT(index, made.buckets.size());
            EXPECT_EQ(made.buckets[index].secure, bytes.first) << index;
            EXPECT_EQ(made.buckets[index].direct, bytes.second) << index;
        }
        EXPECT_EQ(made.secure, c.secure);
        EXPECT_EQ(made.direct, c.direct);
        // Compared as a list, so the order of the programs is checked along with their number.
        std::vector<std::string> programs;
        for (const auto& program : made.programs) programs.push_back(program.id);
        EXPECT_EQ(programs, c.programs);
    }
}

TEST_F(SummaryTest, ASelectionCountsOnlyTheBucketStartingThere) {
    const std::vector<Day> days{day("2026-12-14", 10, 20, {{"/bin/a", {{"secure", 10}}}}),
                                day("2026-12-15", 1, 2, {{"/bin/b", {{"direct", 2}}}})};
    // The week starts on 10 December, so the 14th is bucket 4 and holds 10 + 20 = 30, and the 15th
    // keeps its 3 although it isn't selected.
    const auto on = summary(days, TrafficPeriod::week, localDate(2026, 12, 14, 0));
    EXPECT_EQ(on.buckets.size(), 7u);
    EXPECT_EQ(on.buckets[4].total(), 30) << "buckets still show the whole period";
    EXPECT_EQ(on.buckets[5].total(), 3);
    EXPECT_EQ(on.secure, 10);
    EXPECT_EQ(on.direct, 20);
    ASSERT_EQ(on.programs.size(), 1u);
    EXPECT_EQ(on.programs[0].id, "/bin/a");

    // Noon lies within the day but isn't its start, so it matches no bucket and everything counted
    // is 0.
    const auto off = summary(days, TrafficPeriod::week, localDate(2026, 12, 14, 12));
    EXPECT_EQ(off.secure + off.direct, 0);
    EXPECT_TRUE(off.programs.empty());

    // The year is built from month records. November is bucket 10, counted from January as 0, and
    // holds 7 + 8 = 15.
    const std::vector<Day> months{day("2026-11", 7, 8)};
    const auto month = summary({}, TrafficPeriod::year, localDate(2026, 11, 1, 0), months);
    EXPECT_EQ(month.secure, 7);
    EXPECT_EQ(month.buckets[10].total(), 15);
}

// Direct takes in the listed and sign-in kinds, so the mixed program has 1 + 2 + 3 = 6 beside 5
// secure, and its 100 local bytes are left out. A program with nothing but uncounted routes isn't
// listed, nor is one with a negative count, nor "?" in spite of its 1000 bytes.
TEST_F(SummaryTest, ProgramsFollowTheRouteRule) {
    const std::vector<Day> days{day("2026-12-16", 0, 0,
                                    {
                                        {"/bin/local", {{"local", 9}, {"proxy", 9}, {"secureServer", 9}}},
                                        {"?", {{"secure", 1000}}},
                                        {"/bin/mixed", {{"secure", 5}, {"direct", 1}, {"directListed", 2},
                                                        {"directSignIn", 3}, {"local", 100}}},
                                        {"/bin/b", {{"secure", 11}}},
                                        {"/bin/a", {{"direct", 11}}},
                                        {"/bin/negative", {{"secure", -5}}},
                                        {"/bin/huge", {{"secure", most}, {"direct", most}}},
                                    }),
                                day("2026-12-15", 0, 0, {{"/bin/huge", {{"secure", most}}}})};
    const auto made = summary(days, TrafficPeriod::week);
    // Four of seven are left, largest first. The last three all total 11, so their keys decide the
    // order. The huge one gets its secure bytes from two days and stays at the limit.
    ASSERT_EQ(made.programs.size(), 4u);
    EXPECT_EQ(made.programs[0], (Summary::Program{"/bin/huge", most, most}));
    EXPECT_EQ(made.programs[1].id, "/bin/a") << "equal totals in key order";
    EXPECT_EQ(made.programs[2].id, "/bin/b");
    EXPECT_EQ(made.programs[3], (Summary::Program{"/bin/mixed", 5, 6}));
}

// Secure stops at the limit when the second day is added. A negative field is summed as it is, 1 -
// 4 = -3, and the program's single byte changes neither total.
TEST_F(SummaryTest, TotalsSaturateAndComeFromTheRecordsOwnFields) {
    const std::vector<Day> days{day("2026-12-16", most, 1, {{"/bin/a", {{"secure", 1}}}}),
                                day("2026-12-15", most, -4)};
    const auto made = summary(days, TrafficPeriod::week);
    EXPECT_EQ(made.secure, most);
    EXPECT_EQ(made.direct, -3);
}

// One day has 23 hours and the other 25, yet both get 24 buckets. Their starts are elapsed hours
// from midnight, not readings of the clock.
TEST_F(SummaryTest, HourBucketsOnDaysOfClockChanges) {
    for (const Date noon : {localDate(2025, 3, 30, 12), localDate(2025, 10, 26, 12)}) {
        setNow(noon);
        const auto made = summary({}, TrafficPeriod::today);
        ASSERT_EQ(made.buckets.size(), 24u);
        const Date midnight = *calendar.startOfDay(noon, 0);
        for (size_t hour = 0; hour < 24; ++hour) {
            EXPECT_EQ(made.buckets[hour].start, midnight.adding(3600.0 * double(hour))) << hour;
        }
    }
}

// A day equal to the current one is called "Today", so the titles depend on the fixture's clock.
// Months carry their year, and the French name is capitalised although French writes it small
// within a sentence. An hour is given as a range up to the next hour.
TEST_F(SummaryTest, Titles) {
    using Unit = Calendar::Unit;
    const struct {
        Date start;
        Unit unit;
        const char* language;
        std::string title;
    } cases[] = {
        {localDate(2026, 12, 1, 0), Unit::month, "en", "December 2026"},
        {localDate(2026, 12, 1, 0), Unit::month, "fr", "Décembre 2026"},
        {localDate(2026, 12, 16, 0), Unit::day, "en", "Today"},
        {localDate(2026, 12, 15, 0), Unit::day, "en", "Tuesday, December 15"},
        {localDate(2026, 12, 16, 10), Unit::hour, "de", "10:00\u201311:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Summary::title(c.start, c.unit, calendar, now(), c.language), c.title);
    }
    // The part is measured against the sum of the two counts after it: 42 of 42 + 58.
    EXPECT_EQ(Summary::share(42, 42, 58, "en"), "42% of the traffic");
}

// The middle is half the bucket's real length after its start: 30 minutes into an hour, 12 hours
// into a common day, but 11.5 hours into a day of 23.
TEST_F(SummaryTest, MiddleOfABucket) {
    EXPECT_EQ(Summary::middle(localDate(2026, 12, 16, 10), Calendar::Unit::hour, calendar),
              localDate(2026, 12, 16, 10, 30));
    EXPECT_EQ(Summary::middle(localDate(2026, 12, 16, 0), Calendar::Unit::day, calendar), localDate(2026, 12, 16, 12));
    // 23 hours on the day the clocks go forward.
    EXPECT_EQ(Summary::middle(localDate(2025, 3, 30, 0), Calendar::Unit::day, calendar),
              localDate(2025, 3, 30, 0).adding(23 * 3600 / 2.0));
}

// A date belongs to the last bucket starting at or before it, so 20 December still finds the 16th.
// If that bucket is empty the answer is none, without falling back to an earlier one with traffic.
TEST_F(SummaryTest, BucketAtADate) {
    const auto made = summary({day("2026-12-14", 1, 0), day("2026-12-16", 0, 5)}, TrafficPeriod::week);
    const struct {
        const char* name;
        std::optional<Date> at;
        std::optional<Date> start;
    } cases[] = {
        {"none", std::nullopt, std::nullopt},
        {"inside a bucket with traffic", localDate(2026, 12, 14, 18), localDate(2026, 12, 14, 0)},
        {"inside an empty bucket after one with traffic", localDate(2026, 12, 15, 9), std::nullopt},
        {"before the first", localDate(2026, 12, 9, 23), std::nullopt},
        {"after the last", localDate(2026, 12, 20, 9), localDate(2026, 12, 16, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = made.bucket(c.at);
        EXPECT_EQ(found ? std::optional<Date>(found->start) : std::nullopt, c.start);
    }
}

}  // namespace
}  // namespace fenwarden::statstest
