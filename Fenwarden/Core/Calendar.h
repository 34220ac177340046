#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "Platform/Time/Date.h"

namespace fenwarden {

// Gregorian days in one time zone, for schedules that name wall-clock times.
// Weekdays are numbered 1 (Sunday) to 7 (Saturday). A wall time that a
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

    // The user's calendar, in the system's time zone.
    static Calendar current();

    // The start of the day `addingDays` days after the day that holds
    // `instant`; nothing when the calendar cannot give that day.
    std::optional<platform::Date> startOfDay(platform::Date instant, int addingDays) const;
    std::optional<int> weekday(platform::Date instant) const;
    std::optional<CivilDay> civilDay(platform::Date instant) const;
    // The instant at hour:minute:00 on the day that holds `day`.
    std::optional<platform::Date> dateAt(platform::Date day, int hour, int minute) const;

private:
    struct Zone;
    explicit Calendar(std::shared_ptr<const Zone> zone) : zone(std::move(zone)) {}

    std::shared_ptr<const Zone> zone;
};

}  // namespace fenwarden
