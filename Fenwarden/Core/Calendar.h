#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Time/Date.h"

namespace fenwarden {

// Gregorian days in one time zone, for schedules that name wall-clock times
// and for texts of dates. The Gregorian rules hold for every year, also
// before 1582, as in the C library. Weekdays are numbered 1 (Sunday) to 7
// (Saturday). A wall time that a
// daylight-saving change skips gives the first instant after the gap; one that
// occurs twice gives its first occurrence. Copies share the zone; every call
// works on its own calendar, so a value may be used from any thread.
class Calendar {
public:
    // An unknown zone name gives UTC.
    explicit Calendar(std::string_view timeZone);

    // A day as people write it: month 1…12, day of the month 1…31.
    struct CivilDay {
        int year = 0;
        int month = 0;
        int day = 0;
        bool operator==(const CivilDay&) const = default;
    };

    // A clock time as the zone's clocks show it.
    struct WallTime {
        int hour = 0;
        int minute = 0;
        bool operator==(const WallTime&) const = default;
    };

    // The steps by which dates are added.
    enum class Unit { hour, day, month };

    // The predefined lengths of date and time texts ("12/16/26", "Dec 16,
    // 2026", "December 16, 2026", "Wednesday, December 16, 2026").
    enum class Style { none, shortened, medium, longer, full };

    // The user's calendar, in the system's time zone.
    static Calendar current();

    // The start of the day `addingDays` days after the day that holds
    // `instant`; nothing when the calendar cannot give that day.
    std::optional<platform::Date> startOfDay(platform::Date instant, int addingDays) const;
    std::optional<int> weekday(platform::Date instant) const;
    std::optional<CivilDay> civilDay(platform::Date instant) const;
    std::optional<WallTime> wallTime(platform::Date instant) const;
    // The instant at hour:minute:00 on the day that holds `day`.
    std::optional<platform::Date> dateAt(platform::Date day, int hour, int minute) const;
    // The start of the first day of the month that holds `instant`.
    std::optional<platform::Date> startOfMonth(platform::Date instant) const;
    // `count` units after `instant` (before it for a negative count), added
    // without wrapping: an hour is 3600 s; days and months keep the wall time
    // where the calendar can (January 31 plus a month is February's last day).
    std::optional<platform::Date> adding(Unit unit, int count, platform::Date instant) const;

    // `instant` in this zone as the language writes it, by predefined styles
    // or by a pattern of date fields ("d MMMM").
    std::string text(platform::Date instant, Style date, Style time, std::string_view language) const;
    std::string text(platform::Date instant, std::string_view pattern, std::string_view language) const;
    // The language's own pattern for the fields a skeleton asks for
    // ("MMMMy" gives "MMMM y" in English, "LLLL y" in French).
    static std::string bestPattern(std::string_view skeleton, std::string_view language);
    // `text(instant, bestPattern(skeleton, language), language)`.
    std::string textOfSkeleton(platform::Date instant, std::string_view skeleton, std::string_view language) const;

private:
    struct Zone;
    explicit Calendar(std::shared_ptr<const Zone> zone) : zone(std::move(zone)) {}

    std::shared_ptr<const Zone> zone;
};

}  // namespace fenwarden
