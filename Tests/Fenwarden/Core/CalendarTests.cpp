/*
 * Checks that an instant is given the civil day of the calendar's zone.
 */
#include "Fenwarden/Core/Calendar.h"

#include <gtest/gtest.h>

using fenwarden::Calendar;
using platform::Date;

namespace {

struct CivilDayCase {
    const char* zone;
    const char* instant;
    Calendar::CivilDay day;
};

TEST(CalendarTest, CivilDayIsTheDayOfTheZone) {
    // 23:30 UTC is 08:30 the next day in Tokyo, and 03:00 UTC on 1 January is still 22:00 on 31
    // December in New York.
    const CivilDayCase cases[] = {
        {"UTC", "2026-03-02T00:00:00Z", {2026, 3, 2}},
        {"Asia/Tokyo", "2026-03-01T23:30:00Z", {2026, 3, 2}},
        {"America/New_York", "2026-01-01T03:00:00Z", {2025, 12, 31}},
        {"Europe/Berlin", "2024-02-29T12:00:00Z", {2024, 2, 29}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.instant);
        EXPECT_EQ(Calendar(c.zone).civilDay(*Date::fromISO8601(c.instant)), c.day);
    }
}

}  // namespace
