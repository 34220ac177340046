/*
 * Checks when an update is due, when the next one comes, and how a schedule is stored as JSON. A
 * table gives each schedule the time of the last update, the last try and the present moment, and
 * both answers are worked out in Berlin time so that the clock changes are covered. The JSON tests
 * read valid and faulty objects, look at the reported error and write schedules back.
 */
#include "Fenwarden/Core/UpdateSchedule.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using fenwarden::Calendar;
using fenwarden::UpdateSchedule;
using platform::Date;
using Interval = UpdateSchedule::Interval;
using Days = UpdateSchedule::Days;

namespace {

// The text must be a valid ISO 8601 date, since the result is dereferenced unchecked.
Date at(std::string_view iso8601) { return *Date::fromISO8601(iso8601); }
// Turns a missing date into a word, so that a failed comparison prints readable text on both
// sides.
std::string shown(std::optional<Date> date) { return date ? date->iso8601() : "none"; }

// The time of day has no effect on the results expected for these intervals: a daily schedule that
// never ran is next due 86400 seconds from now, not at 14:30.
UpdateSchedule every(Interval interval) { return {interval, Days::everyDay(), 14, 30}; }
UpdateSchedule custom(Days days, int64_t hour, int64_t minute) { return {Interval::custom, days, hour, minute}; }

struct ScheduleCase {
    const char* name;
    UpdateSchedule schedule;
    std::optional<Date> updated;
    // The last attempt, successful or not. It bears on whether an update is due but is not passed
    // to nextDate.
    std::optional<Date> tried;
    Date now;
    bool due;
    std::optional<Date> next;
};

// 2026-03-04 is a Wednesday; Berlin changes to summer time on 2026-03-29 at
// 02:00 and back on 2026-10-25 at 03:00.
const Date wednesday = at("2026-03-04T10:00:00+01:00");

// Fixed intervals count from the last update and the limit is inclusive: 3599 seconds is too early
// for hourly, 3600 is due. The next date is never in the past, so a daily update three days late
// gives the present moment. Without any update, a try 10 minutes ago holds the next one back and a
// try an hour ago does not. The rows use the date defined above, which must stay before them
// because variables in one file are initialized in order.
const ScheduleCase scheduleCases[] = {
    {"hourly 3599 s after the update", every(Interval::hourly), wednesday.adding(-3599), {}, wednesday, false,
     wednesday.adding(1)},
    {"hourly 3600 s after the update", every(Interval::hourly), wednesday.adding(-3600), {}, wednesday, true, wednesday},
    {"never updated nor tried", every(Interval::daily), {}, {}, wednesday, true, wednesday.adding(86400)},
    {"first try failed 10 minutes ago", every(Interval::daily), {}, wednesday.adding(-600), wednesday, false,
     wednesday.adding(86400)},
    {"first try failed an hour ago", every(Interval::daily), {}, wednesday.adding(-3600), wednesday, true,
     wednesday.adding(86400)},
    {"off, never updated", every(Interval::off), {}, {}, wednesday, false, {}},
    {"daily, updated three days ago", every(Interval::daily), wednesday.adding(-3 * 86400), {}, wednesday, true,
     wednesday},
    {"daily, updated an hour ago", every(Interval::daily), wednesday.adding(-3600), {}, wednesday, false,
     wednesday.adding(23 * 3600)},
    {"a try before the update holds nothing back", custom(Days::everyDay(), 7, 30), at("2026-03-04T07:10:00+01:00"),
     at("2026-03-04T07:05:00+01:00"), at("2026-03-04T07:40:00+01:00"), true, at("2026-03-05T07:30:00+01:00")},
    {"a minute before today's run, updated after yesterday's", custom(Days::everyDay(), 7, 30),
     at("2026-03-03T07:31:00+01:00"), {}, at("2026-03-04T07:29:00+01:00"), false, at("2026-03-04T07:30:00+01:00")},
    {"at today's run", custom(Days::everyDay(), 7, 30), at("2026-03-03T07:31:00+01:00"), {},
     at("2026-03-04T07:30:00+01:00"), true, at("2026-03-05T07:30:00+01:00")},
    {"an update at the very run", custom(Days::everyDay(), 7, 30), at("2026-03-04T07:30:00+01:00"), {},
     at("2026-03-04T08:00:00+01:00"), false, at("2026-03-05T07:30:00+01:00")},
    {"Monday's run two days back", custom(Days::weekday(2), 7, 30), at("2026-03-02T07:00:00+01:00"), {}, wednesday,
     true, at("2026-03-09T07:30:00+01:00")},
    {"Monday before its run finds the Monday before", custom(Days::weekday(2), 7, 30),
     at("2026-03-02T07:29:00+01:00"), {}, at("2026-03-09T07:00:00+01:00"), true, at("2026-03-09T07:30:00+01:00")},
    {"exactly at the run time the next run is a week on", custom(Days::weekday(2), 7, 30),
     at("2026-03-02T07:31:00+01:00"), {}, at("2026-03-09T07:30:00+01:00"), true, at("2026-03-16T07:30:00+01:00")},
    {"weekdays on a Sunday look back to Friday", custom(Days::weekdays(), 7, 30), at("2026-03-06T07:31:00+01:00"),
     {}, at("2026-03-08T12:00:00+01:00"), false, at("2026-03-09T07:30:00+01:00")},
    {"a Monday rule across the end of February", custom(Days::weekday(2), 7, 30), at("2026-02-23T08:00:00+01:00"),
     {}, at("2026-02-28T12:00:00+01:00"), false, at("2026-03-02T07:30:00+01:00")},
    {"a Monday rule back across the end of March", custom(Days::weekday(2), 7, 30), at("2026-03-30T07:00:00+02:00"),
     {}, at("2026-04-01T10:00:00+02:00"), true, at("2026-04-06T07:30:00+02:00")},
    {"skipped 02:30 runs at 03:00: before it", custom(Days::everyDay(), 2, 30), at("2026-03-28T12:00:00+01:00"), {},
     at("2026-03-29T01:30:00+01:00"), false, at("2026-03-29T03:00:00+02:00")},
    {"skipped 02:30 runs at 03:00: at it", custom(Days::everyDay(), 2, 30), at("2026-03-28T12:00:00+01:00"), {},
     at("2026-03-29T03:00:00+02:00"), true, at("2026-03-30T02:30:00+02:00")},
    {"repeated 02:30 runs at the first: before it", custom(Days::everyDay(), 2, 30), at("2026-10-25T00:29:00Z"), {},
     at("2026-10-25T00:00:00Z"), false, at("2026-10-25T02:30:00+02:00")},
    {"repeated 02:30 runs at the first: between both", custom(Days::everyDay(), 2, 30), at("2026-10-25T00:29:00Z"),
     {}, at("2026-10-25T01:00:00Z"), true, at("2026-10-26T02:30:00+01:00")},
    {"hour 24, never updated", custom(Days::everyDay(), 24, 0), {}, {}, wednesday, true, {}},
    {"hour 24, updated", custom(Days::everyDay(), 24, 0), wednesday.adding(-2 * 86400), {}, wednesday, false, {}},
    {"hour -1, updated", custom(Days::everyDay(), -1, 30), wednesday.adding(-2 * 86400), {}, wednesday, false, {}},
    {"minute 60, updated", custom(Days::everyDay(), 7, 60), wednesday.adding(-2 * 86400), {}, wednesday, false, {}},
};

}  // namespace

// Custom schedules are due when the latest planned run, the present moment included, lies after
// the last update. Updated on Monday at 07:00 with a run at 07:30, the schedule is still due on
// Wednesday; an update at exactly 07:30 settles that run. The next date is strictly later than
// now, so at the run itself it is a day or a week on.
TEST(UpdateScheduleTest, IsDueAndNextDateInBerlin) {
    // The calendar is passed in, so the results do not depend on the time zone of the machine. In
    // March 02:30 does not exist and the run moves to 03:00; in October 02:30 comes twice and only
    // the first, 00:30 UTC, counts.
    const Calendar berlin("Europe/Berlin");
    for (const auto& row : scheduleCases) {
        SCOPED_TRACE(row.name);
        // An hour of 24 or -1, or a minute of 60, names no run, so an updated schedule is not due
        // and has no next date. With no update at all it is due even then.
        EXPECT_EQ(row.schedule.isDue(row.updated, row.tried, row.now, berlin), row.due);
        EXPECT_EQ(shown(row.schedule.nextDate(row.updated, row.now, berlin)), shown(row.next));
    }
}

TEST(UpdateScheduleTest, ReadsAndWritesTheCaseObjects) {
    struct Row {
        const char* json;
        std::optional<UpdateSchedule> schedule;
        // An empty text goes with success, a given text must match exactly, and a null pointer
        // accepts any message that is not empty.
        const char* error;
    };
    const char* const keysError = "Invalid number of keys found, expected one.";
    // Interval and days are objects whose single known key names the case. Unknown keys do not
    // count: "hourly" beside "x" is accepted, while "x" alone leaves none and fails like two known
    // keys do. Hour and minute must be numbers, but their range is not checked on reading, so 99
    // and -5 come through unchanged.
    const Row rows[] = {
        {R"({"interval":{"custom":{}},"days":{"weekday":{"_0":2}},"hour":7,"minute":30})",
         custom(Days::weekday(2), 7, 30), ""},
        {R"({"interval":{"hourly":{},"x":1},"days":{"everyDay":{"y":1}},"hour":14,"minute":30,"z":0})",
         every(Interval::hourly), ""},
        {R"({"interval":{"custom":{}},"days":{"weekdays":{}},"hour":99,"minute":-5})",
         custom(Days::weekdays(), 99, -5), ""},
        {R"({"interval":{"hourly":{},"daily":{}},"days":{"everyDay":{}},"hour":1,"minute":2})", {}, keysError},
        {R"({"interval":{},"days":{"everyDay":{}},"hour":1,"minute":2})", {}, keysError},
        {R"({"interval":{"x":{}},"days":{"everyDay":{}},"hour":1,"minute":2})", {}, keysError},
        {R"({"interval":{"off":{}},"days":{"everyDay":{},"weekdays":{}},"hour":1,"minute":2})", {}, keysError},
        {R"({"interval":{"daily":1},"days":{"everyDay":{}},"hour":1,"minute":2})", {}, nullptr},
        {R"({"interval":{"daily":{}},"days":{"weekday":{}},"hour":1,"minute":2})", {}, nullptr},
        {R"({"interval":{"daily":{}},"days":{"everyDay":{}},"hour":"7","minute":2})", {}, nullptr},
        {R"({"interval":{"daily":{}},"days":{"everyDay":{}},"hour":7})", {}, nullptr},
        {R"({"days":{"everyDay":{}},"hour":7,"minute":2})", {}, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.json);
        std::string error;
        auto schedule = UpdateSchedule::fromJSON(nlohmann::json::parse(row.json), &error);
        EXPECT_EQ(schedule, row.schedule);
        if (row.schedule) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(UpdateSchedule::fromJSON(nlohmann::json(*schedule)), schedule);
        } else if (row.error) {
            EXPECT_EQ(error, row.error);
        } else {
            EXPECT_NE(error, "");
        }
    }
    // The plain json type sorts its keys, which puts days first whatever the order of writing.
    EXPECT_EQ(nlohmann::json(custom(Days::weekday(2), 7, 30)).dump(),
              R"({"days":{"weekday":{"_0":2}},"hour":7,"interval":{"custom":{}},"minute":30})");
}

TEST(UpdateScheduleTest, EveryChoiceRoundTripsAndDaysCompareByTheirCase) {
    for (auto interval : UpdateSchedule::allIntervals) {
        for (const auto& days : Days::allCases) {
            UpdateSchedule schedule{interval, days, 6, 5};
            EXPECT_EQ(UpdateSchedule::fromJSON(nlohmann::json(schedule)), schedule);
        }
    }
    // Weekday 2 is Monday in the table above, so the list of choices ends with Sunday.
    EXPECT_EQ(Days::allCases.back(), Days::weekday(1));
    // The number counts only for the weekday kind; elsewhere a leftover 3 makes no difference to
    // equality.
    EXPECT_EQ((Days{Days::Kind::everyDay, 3}), Days::everyDay());
    EXPECT_NE(Days::weekday(3), Days::weekday(4));
}
