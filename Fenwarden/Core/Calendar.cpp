#include "Fenwarden/Core/Calendar.h"

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

namespace fenwarden {

struct Calendar::Zone {
    std::unique_ptr<icu::TimeZone> timeZone;
};

namespace {

// ICU's fields: months count from 0.
struct ZoneDay {
    int32_t year;
    int32_t month;
    int32_t day;
};

std::unique_ptr<icu::Calendar> makeCalendar(const icu::TimeZone& timeZone) {
    UErrorCode status = U_ZERO_ERROR;
    auto calendar = std::make_unique<icu::GregorianCalendar>(timeZone, status);
    if (U_FAILURE(status)) return nullptr;
    calendar->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
    calendar->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
    return calendar;
}

std::optional<ZoneDay> zoneDay(icu::Calendar& calendar, platform::Date instant) {
    UErrorCode status = U_ZERO_ERROR;
    calendar.setTime(instant.unixTime() * 1000.0, status);
    ZoneDay day{calendar.get(UCAL_YEAR, status), calendar.get(UCAL_MONTH, status), calendar.get(UCAL_DATE, status)};
    if (U_FAILURE(status)) return std::nullopt;
    return day;
}

// Fields out of their ranges roll over (day 32 is the next month's first).
std::optional<platform::Date> instantOf(icu::Calendar& calendar, ZoneDay day, int hour, int minute) {
    calendar.clear();
    calendar.set(day.year, day.month, day.day, hour, minute, 0);
    UErrorCode status = U_ZERO_ERROR;
    UDate milliseconds = calendar.getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return platform::Date::fromUnix(milliseconds / 1000.0);
}

}  // namespace

Calendar::Calendar(std::string_view timeZone)
    : zone(std::make_shared<Zone>(Zone{std::unique_ptr<icu::TimeZone>(icu::TimeZone::createTimeZone(
          icu::UnicodeString::fromUTF8(icu::StringPiece(timeZone.data(), int32_t(timeZone.size())))))})) {}

Calendar Calendar::current() {
    return Calendar(std::make_shared<Zone>(Zone{std::unique_ptr<icu::TimeZone>(icu::TimeZone::detectHostTimeZone())}));
}

std::optional<platform::Date> Calendar::startOfDay(platform::Date instant, int addingDays) const {
    auto calendar = makeCalendar(*zone->timeZone);
    if (!calendar) return std::nullopt;
    auto day = zoneDay(*calendar, instant);
    if (!day) return std::nullopt;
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
    return weekday;
}

std::optional<Calendar::CivilDay> Calendar::civilDay(platform::Date instant) const {
    auto calendar = makeCalendar(*zone->timeZone);
    if (!calendar) return std::nullopt;
    auto day = zoneDay(*calendar, instant);
    if (!day) return std::nullopt;
    return CivilDay{day->year, day->month + 1, day->day};
}

std::optional<platform::Date> Calendar::dateAt(platform::Date day, int hour, int minute) const {
    auto calendar = makeCalendar(*zone->timeZone);
    if (!calendar) return std::nullopt;
    auto civil = zoneDay(*calendar, day);
    if (!civil) return std::nullopt;
    return instantOf(*calendar, *civil, hour, minute);
}

}  // namespace fenwarden
