/*
 * Does calendar arithmetic and writes dates as text in one time zone, using ICU. Apart from adding
 * hours, work on an instant starts with a fresh Gregorian calendar made from the stored zone, so
 * no calendar state passes between calls. The instant goes in as milliseconds, fields are read or
 * changed, and a result that is an instant comes back in seconds. ICU failures surface as nullopt
 * or empty text, except that a failed pattern search returns the skeleton it was given.
 */
#include "Fenwarden/Core/Calendar.h"

#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/gregocal.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include "Platform/Text/Locales.h"

namespace fenwarden {

struct Calendar::Zone {
    // The methods dereference this without a test, so a Zone must always hold one. Calendars made
    // from it keep their own copy.
    std::unique_ptr<icu::TimeZone> timeZone;
};

namespace {

// ICU's fields: months count from 0.
struct ZoneDay {
    int32_t year;
    int32_t month;
    // May leave the month's range between zoneDay and instantOf; startOfDay relies on that.
    int32_t day;
};

// Returns null on failure, which callers must test.
std::unique_ptr<icu::Calendar> makeCalendar(const icu::TimeZone& timeZone) {
    UErrorCode status = U_ZERO_ERROR;
    auto calendar = std::make_unique<icu::GregorianCalendar>(timeZone, status);
    if (U_FAILURE(status)) return nullptr;
    // Moves the switch from the Julian calendar to the earliest date, so Gregorian rules also hold
    // for days before October 1582.
    calendar->setGregorianChange(U_DATE_MIN, status);
    if (U_FAILURE(status)) return nullptr;
    // A wall time skipped by a clock change becomes the first valid moment after the gap: 02:30
    // gives 03:00 when clocks jump from 02:00 to 03:00. This also gives a start to days that have
    // no midnight.
    calendar->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
    // When clocks go back and a wall time occurs twice, the earlier one is taken.
    calendar->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
    return calendar;
}

std::optional<ZoneDay> zoneDay(icu::Calendar& calendar, platform::Date instant) {
    UErrorCode status = U_ZERO_ERROR;
    calendar.setTime(instant.unixTime() * 1000.0, status);
    // One check after the three reads is enough, since ICU calls do nothing once the status holds
    // a failure.
    ZoneDay day{calendar.get(UCAL_YEAR, status), calendar.get(UCAL_MONTH, status), calendar.get(UCAL_DATE, status)};
    if (U_FAILURE(status)) return std::nullopt;
    return day;
}

// Fields out of their ranges roll over (day 32 is the next month's first).
std::optional<platform::Date> instantOf(icu::Calendar& calendar, ZoneDay day, int hour, int minute) {
    // zoneDay left the calendar at a full instant. Without clearing, its milliseconds would
    // survive, as the set call below reaches only down to seconds.
    calendar.clear();
    calendar.set(day.year, day.month, day.day, hour, minute, 0);
    UErrorCode status = U_ZERO_ERROR;
    // The fields are turned into an instant here, so this is where rollover and the rules for
    // skipped and repeated times apply.
    UDate milliseconds = calendar.getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return platform::Date::fromUnix(milliseconds / 1000.0);
}

icu::DateFormat::EStyle icuStyle(Calendar::Style style) {
    switch (style) {
        case Calendar::Style::none: return icu::DateFormat::kNone;
        case Calendar::Style::shortened: return icu::DateFormat::kShort;
        case Calendar::Style::medium: return icu::DateFormat::kMedium;
        case Calendar::Style::longer: return icu::DateFormat::kLong;
        case Calendar::Style::full: return icu::DateFormat::kFull;
    }
    return icu::DateFormat::kNone;
}

// The format's text of `instant` on this zone's calendar; empty when ICU
// could not make the format.
std::string formatted(icu::DateFormat* format, const icu::TimeZone& timeZone, platform::Date instant) {
    // Takes ownership before anything can fail, so the early return frees the format too.
    std::unique_ptr<icu::DateFormat> owned(format);
    auto calendar = makeCalendar(timeZone);
    if (!owned || !calendar) return {};
    // The format's own calendar would use the process's default time zone. Replacing it gives the
    // text this object's zone and the same Gregorian rules as the arithmetic.
    owned->adoptCalendar(calendar.release());
    icu::UnicodeString text;
    owned->format(instant.unixTime() * 1000.0, text);
    return platform::text::utf8Of(text);
}

}  // namespace

// A name ICU doesn't know yields its "unknown" zone, which behaves as GMT, not a null pointer.
Calendar::Calendar(std::string_view timeZone)
    : zone(std::make_shared<Zone>(Zone{std::unique_ptr<icu::TimeZone>(icu::TimeZone::createTimeZone(
          platform::text::unicodeOf(timeZone)))})) {}

// Reads the host's zone at the call; an object made earlier keeps its zone if the system's changes
// later.
Calendar Calendar::current() {
    return Calendar(std::make_shared<Zone>(Zone{std::unique_ptr<icu::TimeZone>(icu::TimeZone::detectHostTimeZone())}));
}

std::optional<platform::Date> Calendar::startOfDay(platform::Date instant, int addingDays) const {
    auto calendar = makeCalendar(*zone->timeZone);
    if (!calendar) return std::nullopt;
    auto day = zoneDay(*calendar, instant);
    if (!day) return std::nullopt;
    // Moves the day number rather than adding 24 hours, so days of 23 or 25 hours come out right.
    // From 31 January, adding 1 gives day 32, which becomes 1 February; a negative count goes back
    // the same way.
    day->day += addingDays;
    return instantOf(*calendar, *day, 0, 0);
}

std::optional<int> Calendar::weekday(platform::Date instant) const {
    auto calendar = makeCalendar(*zone->timeZone);
    if (!calendar) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    calendar->setTime(instant.unixTime() * 1000.0, status);
    int weekday = calendar->get(UCAL_DAY_OF_WEEK, status);
    if (U_FAILURE(status)) return std::nullopt;
    // ICU's numbering, from 1 for Sunday to 7 for Saturday, whatever day the user's week starts
    // on.
    return weekday;
}

std::optional<Calendar::CivilDay> Calendar::civilDay(platform::Date instant) const {
    auto calendar = makeCalendar(*zone->timeZone);
    if (!calendar) return std::nullopt;
    auto day = zoneDay(*calendar, instant);
    if (!day) return std::nullopt;
    // Converts ICU's month to the usual 1 to 12: December is 11 there and 12 here.
    return CivilDay{day->year, day->month + 1, day->day};
}

std::optional<Calendar::WallTime> Calendar::wallTime(platform::Date instant) const {
    auto calendar = makeCalendar(*zone->timeZone);
    if (!calendar) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    calendar->setTime(instant.unixTime() * 1000.0, status);
    WallTime time{calendar->get(UCAL_HOUR_OF_DAY, status), calendar->get(UCAL_MINUTE, status)};
    if (U_FAILURE(status)) return std::nullopt;
    return time;
}

// Only the calendar day of `day` in this zone counts; its own time of day is discarded.
std::optional<platform::Date> Calendar::dateAt(platform::Date day, int hour, int minute) const {
    auto calendar = makeCalendar(*zone->timeZone);
    if (!calendar) return std::nullopt;
    auto civil = zoneDay(*calendar, day);
    if (!civil) return std::nullopt;
    return instantOf(*calendar, *civil, hour, minute);
}

std::optional<platform::Date> Calendar::startOfMonth(platform::Date instant) const {
    auto calendar = makeCalendar(*zone->timeZone);
    if (!calendar) return std::nullopt;
    auto day = zoneDay(*calendar, instant);
    if (!day) return std::nullopt;
    day->day = 1;
    return instantOf(*calendar, *day, 0, 0);
}

std::optional<platform::Date> Calendar::adding(Unit unit, int count, platform::Date instant) const {
    // Hours are exact spans of 3600 seconds and need no zone, so the wall time shifts across a
    // clock change.
    if (unit == Unit::hour) return instant.adding(3600.0 * count);
    auto calendar = makeCalendar(*zone->timeZone);
    if (!calendar) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    calendar->setTime(instant.unixTime() * 1000.0, status);
    // Days and months keep the wall time where it exists. A month too short for the day takes its
    // last one: 31 January plus one month is 28 or 29 February.
    calendar->add(unit == Unit::day ? UCAL_DATE : UCAL_MONTH, count, status);
    const UDate milliseconds = calendar->getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return platform::Date::fromUnix(milliseconds / 1000.0);
}

std::string Calendar::text(platform::Date instant, Style date, Style time, std::string_view language) const {
    return formatted(
        icu::DateFormat::createDateTimeInstance(icuStyle(date), icuStyle(time), platform::text::localeOf(language)),
        *zone->timeZone, instant);
}

// The pattern fixes the order and punctuation; the language supplies names and digits. A pattern
// ICU rejects gives empty text.
std::string Calendar::text(platform::Date instant, std::string_view pattern, std::string_view language) const {
    UErrorCode status = U_ZERO_ERROR;
    auto format = std::make_unique<icu::SimpleDateFormat>(platform::text::unicodeOf(pattern),
                                                          platform::text::localeOf(language), status);
    if (U_FAILURE(status)) return {};
    return formatted(format.release(), *zone->timeZone, instant);
}

// A skeleton names the wanted fields, and the language decides their order and punctuation: "MMMd"
// becomes "MMM d" in English and "d. MMM" in German.
std::string Calendar::bestPattern(std::string_view skeleton, std::string_view language) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(platform::text::localeOf(language), status));
    if (U_FAILURE(status) || !generator) return std::string(skeleton);
    const icu::UnicodeString pattern = generator->getBestPattern(platform::text::unicodeOf(skeleton), status);
    if (U_FAILURE(status)) return std::string(skeleton);
    return platform::text::utf8Of(pattern);
}

// Searches for the pattern on every call; to write many dates, call bestPattern once and pass its
// result to text().
std::string Calendar::textOfSkeleton(platform::Date instant, std::string_view skeleton,
                                     std::string_view language) const {
    return text(instant, bestPattern(skeleton, language), language);
}

}  // namespace fenwarden
