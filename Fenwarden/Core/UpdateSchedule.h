#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "Fenwarden/Core/Calendar.h"
#include "Platform/Time/Date.h"

namespace fenwarden {

// When a list subscription is refreshed: after a fixed interval since its
// last successful update, or at a wall-clock time on chosen days.
struct UpdateSchedule {
    enum class Interval { off, hourly, every6Hours, daily, weekly, custom };
    static constexpr std::array<Interval, 6> allIntervals{Interval::off,    Interval::hourly, Interval::every6Hours,
                                                          Interval::daily,  Interval::weekly, Interval::custom};

    // The days a custom schedule runs on.
    struct Days {
        enum class Kind { everyDay, weekdays, weekday };
        Kind kind = Kind::everyDay;
        int64_t day = 0;  // of `weekday`: 1 Sunday, 2 Monday … 7 Saturday

        static Days everyDay() { return {Kind::everyDay, 0}; }
        static Days weekdays() { return {Kind::weekdays, 0}; }  // Monday to Friday
        static Days weekday(int64_t day) { return {Kind::weekday, day}; }

        // The choices offered for a custom schedule, Monday first.
        static const std::array<Days, 9> allCases;

        bool includes(int weekday) const;
        // The day number counts only for `weekday`.
        bool operator==(const Days& other) const {
            return kind == other.kind && (kind != Kind::weekday || day == other.day);
        }
    };

    Interval interval = Interval::daily;
    Days days;
    // Of a custom run; values out of range are kept as read, and then the
    // schedule has no run.
    int64_t hour = 14;
    int64_t minute = 30;

    bool operator==(const UpdateSchedule&) const = default;

    bool isDue(std::optional<platform::Date> updated, std::optional<platform::Date> tried, platform::Date now,
               const Calendar& calendar) const;
    // The next automatic refresh; nothing for `off` and for a custom schedule
    // that has no run within a week.
    std::optional<platform::Date> nextDate(std::optional<platform::Date> updated, platform::Date now,
                                           const Calendar& calendar) const;

    // All four keys are required. The reason for a refusal goes to `error`
    // when given.
    static std::optional<UpdateSchedule> fromJSON(const nlohmann::json& json, std::string* error = nullptr);
};

void to_json(nlohmann::json& json, const UpdateSchedule& schedule);

}  // namespace fenwarden
