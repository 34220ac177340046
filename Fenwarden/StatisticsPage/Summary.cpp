/*
 * Sums day or month records into a period's buckets, route totals and programs. The constructor
 * lets hours() or steps() build the buckets and pick the records that count, then sums totals and
 * programs from those records alone, so a selection narrows the figures while the buckets stay
 * complete. Records and buckets meet through text keys made by dayKey() and monthKey(), which must
 * match the records' own spelling. The picked records are pointers into the caller's vectors and
 * aren't kept after construction.
 */
#include "Fenwarden/StatisticsPage/Summary.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <map>

#include <unicode/unistr.h>

#include "Platform/Text/Locales.h"
#include "Platform/Text/Numbers.h"

namespace fenwarden::stats {

namespace {

using Day = TrafficReport::Day;
using Unit = Calendar::Unit;

constexpr std::array<std::string_view, 3> directRoutes{"direct", "directListed", "directSignIn"};
constexpr int hoursOfDay = 24;

int64_t routeBytes(const TrafficReport::RouteBytes& routes, const std::string& route) {
    const auto found = routes.find(route);
    return found == routes.end() ? 0 : found->second;
}

// The first record of each key.
std::map<std::string_view, const Day*> byKey(const std::vector<Day>& records) {
    std::map<std::string_view, const Day*> index;
    // emplace leaves an existing key alone, so a later duplicate is ignored, not added up. The
    // index holds views and pointers into `records`, which must stay unchanged while it is in use.
    for (const auto& record : records) index.emplace(record.day, &record);
    return index;
}

// A missing table, or one too short for the hour, reads as 0.
int64_t hourEntry(const std::optional<std::vector<int64_t>>& hours, size_t hour) {
    return hours && hour < hours->size() ? (*hours)[hour] : 0;
}

std::string capitalizedFirst(const std::string& text, std::string_view language) {
    icu::UnicodeString unicode = platform::text::unicodeOf(text);
    if (unicode.isEmpty()) return text;
    // The first character may take two UTF-16 units, so its length is measured first. Its capital
    // may be longer, as "ß" becomes "SS", hence the replacement of a range instead of a single
    // unit.
    const int32_t firstLength = U16_LENGTH(unicode.char32At(0));
    icu::UnicodeString first(unicode, 0, firstLength);
    first.toUpper(platform::text::localeOf(language));
    unicode.replace(0, firstLength, first);
    return platform::text::utf8Of(unicode);
}

// The records the period's buckets are filled from and which of them count.
struct Filling {
    std::vector<Summary::Bucket> buckets;
    std::vector<const Day*> counted;
};

Filling hours(const std::vector<Day>& days, platform::Date today, const Calendar& calendar) {
    Filling filling;
    const auto index = byKey(days);
    const auto found = index.find(Summary::dayKey(today, calendar));
    const Day* record = found == index.end() ? nullptr : found->second;
    // The totals come from this record's own sums, not from its hour tables, so a record without
    // hours still counts in full.
    if (record) filling.counted.push_back(record);
    // All 24 buckets are made even without a record; they then hold zeros.
    for (int hour = 0; hour < hoursOfDay; ++hour) {
        Summary::Bucket bucket{today.adding(3600.0 * hour)};
        if (record) {
            bucket.secure = hourEntry(record->secureHours, size_t(hour));
            bucket.direct = hourEntry(record->directHours, size_t(hour));
        }
        filling.buckets.push_back(bucket);
    }
    return filling;
}

// `count` buckets of `unit` ending with the one at `last`, each filled from
// the record of its key.
Filling steps(const std::vector<Day>& records, int count, Unit unit, platform::Date last,
              std::optional<platform::Date> selected, const Calendar& calendar) {
    Filling filling;
    const auto index = byKey(records);
    // Counting down puts the oldest bucket first: 7 days ending on 16 December run from 10 to 16
    // December. `last` has to be the start of its unit, since the starts derived from it are
    // compared with the selection.
    for (int back = count - 1; back >= 0; --back) {
        const auto start = calendar.adding(unit, -back, last);
        if (!start) continue;
        const std::string key = unit == Unit::month ? Summary::monthKey(*start, calendar)
                                                    : Summary::dayKey(*start, calendar);
        Summary::Bucket bucket{*start};
        if (const auto found = index.find(key); found != index.end()) {
            bucket.secure = found->second->secure;
            bucket.direct = found->second->direct;
            // The bucket is filled either way; only the totals and programs follow the selection.
            // A selection that equals no bucket's start leaves nothing counted, and so zero
            // totals.
            if (!selected || *selected == *start) filling.counted.push_back(found->second);
        }
        filling.buckets.push_back(bucket);
    }
    return filling;
}

std::vector<Summary::Program> programsOf(const std::vector<const Day*>& counted) {
    std::map<std::string, Summary::Program> sums;
    for (const Day* record : counted) {
        for (const auto& [key, routes] : record->programs) {
            // A program's entry is created at its first record and added to by later ones, so a
            // program seen on three days ends up as one entry.
            auto& program = sums.try_emplace(key, Summary::Program{key}).first->second;
            program.secure = saturatingAdd(program.secure, secureBytes(routes));
            program.direct = saturatingAdd(program.direct, directBytes(routes));
        }
    }
    std::vector<Summary::Program> programs;
    for (auto& [key, program] : sums) {
        // A program whose bytes all went by routes that count as neither secure nor direct has a
        // total of 0 and drops out. Leaving entries out here doesn't lower the route totals, which
        // are summed from the records themselves.
        if (key != "?" && program.total() > 0) programs.push_back(std::move(program));
    }
    // The map yields programs in key order, and a stable sort keeps that order among equal totals.
    // An unstable one could reorder ties from one drawing to the next.
    std::stable_sort(programs.begin(), programs.end(),
                     [](const auto& a, const auto& b) { return a.total() > b.total(); });
    return programs;
}

std::string civilKey(platform::Date date, const Calendar& calendar, bool withDay) {
    const auto day = calendar.civilDay(date).value_or(Calendar::CivilDay{});
    // Three ints of at most 11 characters, two hyphens and the closing zero take 36 characters, so
    // the text is never cut off.
    std::array<char, 48> text{};
    if (withDay) {
        std::snprintf(text.data(), text.size(), "%04d-%02d-%02d", day.year, day.month, day.day);
    } else {
        std::snprintf(text.data(), text.size(), "%04d-%02d", day.year, day.month);
    }
    return text.data();
}

}  // namespace

int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    // Two numbers overflow only when they have the same sign, so the sign of `b` tells which limit
    // was passed: the maximum plus 1 stays the maximum, the minimum plus -1 stays the minimum.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t secureBytes(const TrafficReport::RouteBytes& routes) {
    static const std::string secure{"secure"};
    return routeBytes(routes, secure);
}

// Walks the whole table and adds the routes that count as direct: "direct" 100, "directListed" 50
// and "secure" 30 give 150.
int64_t directBytes(const TrafficReport::RouteBytes& routes) {
    int64_t sum = 0;
    for (const auto& [route, bytes] : routes) {
        if (std::find(directRoutes.begin(), directRoutes.end(), route) != directRoutes.end()) {
            sum = saturatingAdd(sum, bytes);
        }
    }
    return sum;
}

Summary::Summary(const std::vector<Day>& days, const std::vector<Day>& months, TrafficPeriod period,
                 std::optional<platform::Date> selected, const Calendar& calendar, platform::Date now) {
    const platform::Date today = calendar.startOfDay(now, 0).value_or(now);
    Filling filling;
    switch (period) {
        // hours() takes no selection, so one passed for today has no effect on the figures.
        case TrafficPeriod::today: filling = hours(days, today, calendar); break;
        case TrafficPeriod::week: filling = steps(days, 7, Unit::day, today, selected, calendar); break;
        case TrafficPeriod::month: filling = steps(days, 30, Unit::day, today, selected, calendar); break;
        case TrafficPeriod::year:
            // Steps back from the first of the month, not from today: the bucket starts are then
            // month starts, and a day such as the 31st, which some months lack, can't disturb the
            // steps. In December 2026 the buckets run from January to December 2026.
            filling = steps(months, 12, Unit::month, calendar.startOfMonth(today).value_or(today), selected, calendar);
            break;
    }
    buckets = std::move(filling.buckets);
    for (const Day* record : filling.counted) {
        secure = saturatingAdd(secure, record->secure);
        direct = saturatingAdd(direct, record->direct);
    }
    programs = programsOf(filling.counted);
}

std::string Summary::dayKey(platform::Date date, const Calendar& calendar) { return civilKey(date, calendar, true); }

std::string Summary::monthKey(platform::Date date, const Calendar& calendar) {
    return civilKey(date, calendar, false);
}

Calendar::Unit Summary::unit(TrafficPeriod period) {
    switch (period) {
        case TrafficPeriod::today: return Unit::hour;
        case TrafficPeriod::week:
        case TrafficPeriod::month: return Unit::day;
        case TrafficPeriod::year: return Unit::month;
    }
    // Reached only by a value outside the enumeration.
    return Unit::day;
}

std::string Summary::share(int64_t part, int64_t secure, int64_t direct, std::string_view language) {
    const int64_t total = saturatingAdd(secure, direct);
    // Also keeps the division below from dividing by zero. With 30 secure and 70 direct bytes the
    // secure part is 30 / 100, or 30%.
    if (total < 1) return " ";
    return localizedFormat("%@ of the traffic", platform::text::formatPercent(double(part) / double(total), language));
}

std::string Summary::title(platform::Date start, Calendar::Unit unit, const Calendar& calendar, platform::Date now,
                           std::string_view language) {
    switch (unit) {
        // Some languages write month names in lower case, as French does with "décembre", while a
        // title starts with a capital.
        case Unit::month: return capitalizedFirst(calendar.textOfSkeleton(start, "MMMMy", language), language);
        case Unit::hour: {
            using Style = Calendar::Style;
            return calendar.text(start, Style::none, Style::shortened, language) + "\u2013" +
                   calendar.text(start.adding(3600), Style::none, Style::shortened, language);
        }
        case Unit::day: break;
    }
    // Compares calendar days, not instants, so `now` may be any time of the day.
    if (calendar.civilDay(start) == calendar.civilDay(now)) return platform::localized("Today");
    return calendar.textOfSkeleton(start, "EEEEdMMMM", language);
}

platform::Date Summary::middle(platform::Date start, Calendar::Unit unit, const Calendar& calendar) {
    // The end comes from the calendar because days and months differ in length: a month of 30 days
    // of 24 hours has its middle 15 days after its start. If the calendar gives no next start, the
    // middle is the start itself.
    const platform::Date end = calendar.adding(unit, 1, start).value_or(start);
    return start.adding(end.secondsSince(start) / 2);
}

std::optional<Summary::Bucket> Summary::bucket(std::optional<platform::Date> date) const {
    if (!date) return std::nullopt;
    // Buckets are in ascending order, so the first match from the back is the latest start not
    // after `date`: 10:30 finds the 10:00 bucket. A match without traffic ends the search with
    // none instead of falling back to an earlier bucket, and a date before the first bucket finds
    // none.
    for (auto candidate = buckets.rbegin(); candidate != buckets.rend(); ++candidate) {
        if (candidate->start <= *date) {
            if (candidate->total() > 0) return *candidate;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace fenwarden::stats
