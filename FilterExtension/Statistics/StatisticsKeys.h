#pragma once

// Day and month names of the traffic statistics, by the local calendar.
//
// A day name is "YYYY-MM-DD" of a local calendar date, a month name its first
// seven characters. Both are zero-padded, so comparing names as text compares
// them in time. Names step by whole calendar days and months, never by
// multiples of 86400 s, so a day of 23 or 25 hours is neither skipped nor
// counted twice. Local time follows TZ as the C library last read it: a
// caller that changes TZ calls tzset() before the next name.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FilterExtension/Records/TrafficReport.h"
#include "Platform/Time/Date.h"

namespace fenwarden {

std::string dayKey(platform::Date date);
// The day name `days` calendar days before the local day of `now`.
std::string dayKeyBefore(platform::Date now, int64_t days);
// The first seven characters of a day name; a shorter text as it is.
std::string_view monthKey(std::string_view dayName);
// Ten characters, each an ASCII digit or "-": the shape of a day name.
bool looksLikeDayName(std::string_view text);

// The names of the 29 days before the local day of `now` and of that day,
// oldest first, as far as they come before `before`.
std::vector<std::string> pastDayNames(std::string_view before, platform::Date now);
// The month of `now` and the `count` − 1 months before it, oldest first;
// only the month of `now` for a count below 2.
std::vector<std::string> monthNames(int64_t count, platform::Date now);
// Whether the day belongs to the span, the spans of days and months being
// counted back from `now`; a span of 0 days is today alone, like 1.
bool covers(const TrafficReport::Span& span, std::string_view dayName, platform::Date now);

// The local hour of a date, 0 to 23.
int64_t localHour(platform::Date date);
// The first moment after `now` that begins the next local day: midnight, the
// first of two midnights when it repeats, the first existing time of the day
// when midnight is skipped. `now` + 60 s when the calendar gives none.
platform::Date nextMidnight(platform::Date now);
// The first moment after `now` whose local minute and second are 0, or
// `now` + 60 s when the calendar gives none.
platform::Date nextFullHour(platform::Date now);

}  // namespace fenwarden
