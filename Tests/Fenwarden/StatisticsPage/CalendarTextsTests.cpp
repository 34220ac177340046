/*
 * Checks the calendar and text helpers behind the statistics page: the keys that match a date to a
 * day's or month's record, the sorting of names, and date arithmetic. A fixed time zone is set
 * wherever local time matters, and the calendar is read only after that, so the results don't
 * depend on the machine.
 */
#include "Fenwarden/StatisticsPage/Summary.h"
#include "Platform/Text/Collation.h"

#include "StatisticsFixture.h"

namespace fenwarden::statstest {
namespace {

using testsupport::TimeZoneScope;
using testsupport::utcDate;

// The daemon names its records by the C library's local calendar; these are
// the cases its own key tests hold.
TEST(CalendarTextsTest, KeysEqualTheDaemons) {
    // Berlin is one hour ahead of UTC in winter and two in summer. 23:00 UTC on 4 March is
    // therefore already 5 March, while on 31 March 2024, when the clocks go forward, the new day
    // begins at 22:00 UTC. Early years are padded to four digits.
    TimeZoneScope zone("Europe/Berlin");
    const Calendar calendar = Calendar::current();
    const struct {
        Date date;
        std::string key;
    } cases[] = {
        {utcDate(2024, 3, 4, 23, 0, 0), "2024-03-05"},
        {utcDate(2024, 3, 5, 22, 59, 59), "2024-03-05"},
        {utcDate(2024, 3, 5, 23, 0, 0), "2024-03-06"},
        {utcDate(999, 3, 5, 12), "0999-03-05"},
        {utcDate(5, 1, 2, 12), "0005-01-02"},
        {utcDate(2024, 3, 31, 21, 59, 59), "2024-03-31"},
        {utcDate(2024, 3, 31, 22, 0, 0), "2024-04-01"},
        {utcDate(2024, 10, 27, 22, 59, 59), "2024-10-27"},
        {utcDate(2024, 10, 27, 23, 0, 0), "2024-10-28"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stats::Summary::dayKey(c.date, calendar), c.key) << c.date.unixTime();
        // The month's key is the first seven characters of the day's: 2024-03-05 gives 2024-03.
        EXPECT_EQ(stats::Summary::monthKey(c.date, calendar), c.key.substr(0, 7)) << c.date.unixTime();
    }
}

TEST(CalendarTextsTest, LocalizedStandardOrder) {
    // Runs of digits compare as numbers, so 2 comes before 10. Capitals make no difference, but
    // accents do.
    const struct {
        const char* a;
        const char* b;
        int order;  // of a against b
    } cases[] = {
        {"item 2", "item 10", -1},
        {"Item 2", "item 2", 0},
        {"apple", "Banana", -1},
        {"Zeta", "alpha", 1},
        {"école", "ecole", 1},
        {"file9.txt", "file10.txt", -1},
    };
    const platform::text::Collation collation("en");
    for (const auto& c : cases) {
        const int order = collation.compare(c.a, c.b);
        // Only the sign of the comparison counts; this reduces it to -1, 0 or 1.
        EXPECT_EQ((order > 0) - (order < 0), c.order) << c.a << " " << c.b;
    }
}

TEST(CalendarTextsTest, MonthsAddedAndMonthStarts) {
    TimeZoneScope zone("Europe/Berlin");
    const Calendar calendar = Calendar::current();
    EXPECT_EQ(calendar.startOfMonth(testsupport::localDate(2026, 3, 29, 15)), testsupport::localDate(2026, 3, 1, 0));
    EXPECT_EQ(calendar.adding(Calendar::Unit::month, -11, testsupport::localDate(2026, 12, 1, 0)),
              testsupport::localDate(2026, 1, 1, 0));
    // February 2026 has no 31st, so the day is pulled back to the 28th instead of running over
    // into March.
    EXPECT_EQ(calendar.adding(Calendar::Unit::month, 1, testsupport::localDate(2026, 1, 31, 0)),
              testsupport::localDate(2026, 2, 28, 0));
    // Only 23 hours pass between these two noons, so adding a fixed 86,400 seconds would give
    // 13:00.
    EXPECT_EQ(calendar.adding(Calendar::Unit::day, 1, testsupport::localDate(2026, 3, 28, 12)),
              testsupport::localDate(2026, 3, 29, 12)) << "the wall time across a change of the clocks";
    EXPECT_EQ(Calendar::bestPattern("MMMMy", "en"), "MMMM y");
    EXPECT_EQ(calendar.text(testsupport::localDate(2026, 12, 16, 15, 5), Calendar::Style::none,
                            Calendar::Style::shortened, "de"),
              "15:05");
}

}  // namespace
}  // namespace fenwarden::statstest
