/*
 * Turns instants into local day and month names, and finds the next local midnight or full hour.
 * For names, localtime_r yields a calendar date, which is stepped as a count of days or months and
 * then formatted, so clock changes never enter the arithmetic. Boundaries go the other way: a
 * wanted local time is filled into a tm and mktime gives the instants to choose from. Without a
 * local time, names start from an all-zero date and boundaries fall back to a fixed delay.
 */
#include "FilterExtension/Statistics/StatisticsKeys.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>

namespace fenwarden {

namespace {

constexpr size_t dayNameLength = 10;
constexpr size_t monthNameLength = 7;
constexpr int64_t daysKept = 30;  // today and the 29 before
constexpr double calendarFallback = 60;

struct CivilDate {
    int64_t year = 0;
    int64_t month = 0;  // 1 to 12
    int64_t day = 0;    // 1 to 31

    bool operator==(const CivilDate&) const = default;
};

// Integer division truncates toward zero, so an inexact negative quotient is stepped down: -1 by
// 400 gives -1, not 0. Holds for positive divisors only.
int64_t floorDivide(int64_t value, int64_t divisor) {
    int64_t quotient = value / divisor;
    if (value % divisor != 0 && value < 0) --quotient;
    return quotient;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back
// (H. Hinnant's civil calendar algorithms).
int64_t daysFromCivil(CivilDate date) {
    // Years are counted from March, which puts the leap day last; January and February belong to
    // the year before.
    const int64_t year = date.month <= 2 ? date.year - 1 : date.year;
    const int64_t era = floorDivide(year, 400);
    const int64_t yearOfEra = year - era * 400;
    // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 31 for April,
    // 61 for May.
    const int64_t dayOfYear = (153 * (date.month + (date.month > 2 ? -3 : 9)) + 2) / 5 + date.day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 1970-01-01 is day 306 of year 369 in era 4, so 4 * 146097 + 135080 = 719468, and the
    // subtraction makes it day 0.
    return era * 146097 + dayOfEra - 719468;
}

CivilDate civilFromDays(int64_t days) {
    days += 719468;
    const int64_t era = floorDivide(days, 146097);
    const int64_t dayOfEra = days - era * 146097;
    // Leap days are taken out before dividing by 365. The last day of an era, 146096, becomes
    // 145999 and gives year 399; divided directly it would give 400.
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
    const int64_t day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    const int64_t month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

CivilDate addingDays(CivilDate date, int64_t days) { return civilFromDays(daysFromCivil(date) + days); }

// Whole seconds, floored, within a range that localtime_r can express (about
// 31 million years either way); NaN counts as the lower end.
time_t wholeSeconds(platform::Date date) {
    constexpr double limit = 1e15;
    const double seconds = std::floor(date.unixTime());
    // Negated because every comparison with NaN is false; converting NaN or an out-of-range double
    // to time_t would be undefined.
    if (!(seconds > -limit)) return time_t(-limit);
    if (seconds > limit) return time_t(limit);
    return time_t(seconds);
}

std::optional<tm> localTime(platform::Date date) {
    const time_t seconds = wholeSeconds(date);
    tm local{};
    if (!localtime_r(&seconds, &local)) return std::nullopt;
    return local;
}

CivilDate civilDate(const tm& local) { return {int64_t(local.tm_year) + 1900, local.tm_mon + 1, local.tm_mday}; }

// The calendar gives no date beyond the range: its components count as 0.
CivilDate localDate(platform::Date date) {
    const auto local = localTime(date);
    return local ? civilDate(*local) : CivilDate{};
}

std::string formatDay(CivilDate date) {
    // Room for three 64-bit numbers of up to 20 characters, two dashes and the terminator: 63.
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld", static_cast<long long>(date.year),
                  static_cast<long long>(date.month), static_cast<long long>(date.day));
    return text;
}

std::string formatMonth(int64_t year, int64_t month) {
    char text[48];
    std::snprintf(text, sizeof text, "%04lld-%02lld", static_cast<long long>(year), static_cast<long long>(month));
    return text;
}

// The earliest moment after `now` among the readings of the local time
// `wanted` as standard time, as daylight-saving time and as the library
// guesses, that `matches` accepts once mktime has normalised it. The three
// readings cover a time that repeats (both instants) and one that is skipped
// (normalised past the gap, while the reading that falls before the gap
// fails `matches`).
platform::Date earliestLocal(platform::Date now, const tm& wanted, const std::function<bool(const tm&)>& matches) {
    std::optional<platform::Date> earliest;
    for (int daylight : {-1, 0, 1}) {
        // mktime rewrites its argument, so each reading starts from a fresh copy.
        tm reading = wanted;
        reading.tm_isdst = daylight;
        const time_t seconds = mktime(&reading);
        if (seconds == time_t(-1) || !matches(reading)) continue;
        const platform::Date candidate = platform::Date::fromUnix(double(seconds));
        // Strictly after `now`: a call made exactly on a boundary gets the following one.
        if (candidate > now && (!earliest || candidate < *earliest)) earliest = candidate;
    }
    return earliest.value_or(now.adding(calendarFallback));
}

}  // namespace

std::string dayKey(platform::Date date) { return formatDay(localDate(date)); }

std::string dayKeyBefore(platform::Date now, int64_t days) { return formatDay(addingDays(localDate(now), -days)); }

// The result points into the argument's text, which must outlive it.
std::string_view monthKey(std::string_view dayName) { return dayName.substr(0, monthNameLength); }

bool looksLikeDayName(std::string_view text) {
    return text.size() == dayNameLength &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

std::vector<std::string> pastDayNames(std::string_view before, platform::Date now) {
    const CivilDate today = localDate(now);
    std::vector<std::string> names;
    for (int64_t back = daysKept - 1; back >= 0; --back) {
        std::string name = formatDay(addingDays(today, -back));
        // With `before` 2024-03-10 and today 2024-03-12, the names run from 2024-02-12 to
        // 2024-03-09.
        if (name < before) names.push_back(std::move(name));
    }
    return names;
}

std::vector<std::string> monthNames(int64_t count, platform::Date now) {
    const CivilDate today = localDate(now);
    // Months as one running number, so stepping back crosses years: January 2024 is 24288, and
    // 24287 splits into year 2023 and month 12.
    const int64_t thisMonth = today.year * 12 + (today.month - 1);
    std::vector<std::string> names;
    for (int64_t back = std::max<int64_t>(count - 1, 0); back >= 0; --back) {
        const int64_t month = thisMonth - back;
        names.push_back(formatMonth(floorDivide(month, 12), month - floorDivide(month, 12) * 12 + 1));
    }
    return names;
}

bool covers(const TrafficReport::Span& span, std::string_view dayName, platform::Date now) {
    using Kind = TrafficReport::Span::Kind;
    switch (span.kind) {
        case Kind::day:
            return dayName == span.name;
        case Kind::month:
            return monthKey(dayName) == span.name;
        case Kind::months:
            // monthNames holds at least the current month, so front() exists and is the oldest
            // month of the span.
            return monthKey(dayName) >= monthNames(span.count, now).front();
        case Kind::days:
            // Today counts as one of the days: a span of 7 on 2024-03-12 begins at 2024-03-06.
            return dayName >= dayKeyBefore(now, std::max<int64_t>(span.count, 1) - 1);
    }
    return false;
}

int64_t localHour(platform::Date date) {
    const auto local = localTime(date);
    return local ? local->tm_hour : 0;
}

platform::Date nextMidnight(platform::Date now) {
    const auto local = localTime(now);
    if (!local) return now.adding(calendarFallback);
    const CivilDate tomorrow = addingDays(civilDate(*local), 1);
    tm wanted{};
    wanted.tm_year = int(tomorrow.year - 1900);
    wanted.tm_mon = int(tomorrow.month - 1);
    wanted.tm_mday = int(tomorrow.day);
    // The date is checked, not the hour: where clocks jump from 00:00 to 01:00, the first moment
    // of tomorrow is 01:00.
    return earliestLocal(now, wanted, [tomorrow](const tm& reading) { return civilDate(reading) == tomorrow; });
}

platform::Date nextFullHour(platform::Date now) {
    const auto local = localTime(now);
    if (!local) return now.adding(calendarFallback);
    tm wanted = *local;
    // Hour 24 is allowed here, as mktime carries it into the next day.
    wanted.tm_hour += 1;
    wanted.tm_min = 0;
    wanted.tm_sec = 0;
    // The hour is left unchecked. When clocks go back from 3:00 to 2:00, a call at 2:30 before the
    // change wants 3:00, whose daylight-saving reading normalises to the second 2:00, the nearer
    // full hour.
    return earliestLocal(now, wanted, [](const tm& reading) { return reading.tm_min == 0 && reading.tm_sec == 0; });
}

}  // namespace fenwarden
