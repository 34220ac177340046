#pragma once

#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "Platform/Time/Date.h"

namespace testsupport {

// Sets TZ while it lives and puts the old value back, so local calendar
// code runs in a zone the test chose whatever the machine's zone is.
class TimeZoneScope {
public:
    explicit TimeZoneScope(const char* zone) {
        if (const char* old = std::getenv("TZ")) saved = old;
        use(zone);
    }
    ~TimeZoneScope() {
        if (saved) {
            setenv("TZ", saved->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    TimeZoneScope(const TimeZoneScope&) = delete;
    TimeZoneScope& operator=(const TimeZoneScope&) = delete;

    // Changes the zone within the scope.
    static void use(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
    }

private:
    std::optional<std::string> saved;
};

inline tm calendarFields(int year, int month, int day, int hour, int minute) {
    tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    return fields;
}

// A wall-clock time of the zone in force; only for times that exist once.
inline platform::Date localDate(int year, int month, int day, int hour = 12, int minute = 0, double second = 0) {
    tm fields = calendarFields(year, month, day, hour, minute);
    fields.tm_isdst = -1;
    return platform::Date::fromUnix(double(mktime(&fields)) + second);
}

// An instant given in UTC, which names one moment even where local times repeat.
inline platform::Date utcDate(int year, int month, int day, int hour = 12, int minute = 0, double second = 0) {
    tm fields = calendarFields(year, month, day, hour, minute);
    return platform::Date::fromUnix(double(timegm(&fields)) + second);
}

}  // namespace testsupport
