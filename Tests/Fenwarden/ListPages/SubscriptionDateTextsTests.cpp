/*
 * Checks the texts and times shown for a subscription's updates, with a given `now` and a Berlin
 * calendar so that no result depends on the machine's clock or zone. Times go in as UTC and are
 * read as local ones, one hour later in March before the change to summer time.
 */
#include "Fenwarden/ListPages/SubscriptionTexts.h"

#include <gtest/gtest.h>

namespace fenwarden {
namespace {

using Interval = UpdateSchedule::Interval;
using platform::Date;

// Dereferences the parsed result unchecked, so each literal has to be a valid date.
Date at(const char* iso) { return *Date::fromISO8601(iso); }

class SubscriptionDateTextsTest : public ::testing::Test {
protected:
    const Calendar berlin{"Europe/Berlin"};
    // A Thursday afternoon in Berlin (UTC+1).
    const Date now = at("2025-03-27T14:00:00Z");
};

TEST_F(SubscriptionDateTextsTest, UpdatedTellsTheTimeOnlyForToday) {
    EXPECT_EQ(updatedText(at("2025-03-27T08:05:00Z"), now, berlin, "en"), "today at 9:05\u202fAM");
    EXPECT_EQ(updatedText(at("2025-03-24T08:05:00Z"), now, berlin, "en"), "Mar 24, 2025");
    // Still yesterday in Berlin, though the same day in UTC.
    EXPECT_EQ(updatedText(at("2025-03-26T22:30:00Z"), now.adding(-13 * 3600.0), berlin, "en"), "Mar 26, 2025");
}

TEST_F(SubscriptionDateTextsTest, NextUpdateNamesTodayTomorrowOrTheWeekday) {
    UpdateSchedule hourly{.interval = Interval::hourly, .days = {}};
    // An hour after 08:05 UTC is 09:05, already past, so the next update is `now`: 14:00 UTC, 3:00
    // PM in Berlin. Further down, 13:20 plus an hour is still ahead and stays 14:20 UTC, 3:20 PM.
    const auto next = hourly.nextDate(at("2025-03-27T08:05:00Z"), now, berlin);
    ASSERT_TRUE(next);
    // Overdue: due now.
    EXPECT_EQ(nextUpdateText(*next, now, berlin, "en"), "today, 3:00\u202fPM");
    const auto soon = hourly.nextDate(at("2025-03-27T13:20:00Z"), now, berlin);
    EXPECT_EQ(nextUpdateText(*soon, now, berlin, "en"), "today, 3:20\u202fPM");

    UpdateSchedule daily{.interval = Interval::daily, .days = {}};
    const auto tomorrow = daily.nextDate(at("2025-03-27T08:05:00Z"), now, berlin);
    EXPECT_EQ(nextUpdateText(*tomorrow, now, berlin, "en"), "tomorrow, 9:05\u202fAM");

    // Two days ahead is past tomorrow, so the weekday is named.
    EXPECT_EQ(nextUpdateText(at("2025-03-29T13:30:00Z"), now, berlin, "en"), "Saturday, 2:30\u202fPM");
    EXPECT_EQ(nextUpdateText(at("2025-03-29T13:30:00Z"), now, berlin, "de"), "Samstag, 14:30");
}

TEST_F(SubscriptionDateTextsTest, ThePickerShowsTheStoredTimeOnTodaysCalendar) {
    struct Case {
        const char* label;
        const char* now;
        int64_t hour;
        int64_t minute;
        const char* shown;
    } cases[] = {
        {"an ordinary day", "2025-03-27T14:00:00Z", 2, 30, "2025-03-27T01:30:00Z"},
        {"skipped by the change to summer time: the first time after", "2025-03-30T10:00:00Z", 2, 30,
         "2025-03-30T01:00:00Z"},
        {"repeated by the change to winter time: the first", "2025-10-26T10:00:00Z", 2, 30, "2025-10-26T00:30:00Z"},
        {"hour 24: the current time", "2025-03-27T14:00:00Z", 24, 0, "2025-03-27T14:00:00Z"},
        {"minute 75", "2025-03-27T14:00:00Z", 10, 75, "2025-03-27T14:00:00Z"},
        {"a negative hour", "2025-03-27T14:00:00Z", -1, 0, "2025-03-27T14:00:00Z"},
    };
    for (const auto& test : cases) {
        // On 30 March Berlin has no 2:30, as 2:00 jumps to 3:00, which is 01:00 UTC. On 26 October
        // 2:30 comes twice, and the first is still summer time, UTC+2, hence 00:30 UTC. An hour or
        // minute out of range gives `now`.
        const UpdateSchedule schedule{.interval = Interval::custom, .days = {}, .hour = test.hour, .minute = test.minute};
        EXPECT_EQ(pickerTime(schedule, at(test.now), berlin), at(test.shown)) << test.label;
    }
    const auto shown = pickerTime({.interval = Interval::custom, .days = {}, .hour = 2, .minute = 30}, at("2025-03-30T10:00:00Z"), berlin);
    EXPECT_EQ(berlin.wallTime(shown), (Calendar::WallTime{3, 0}));
}

}  // namespace
}  // namespace fenwarden
