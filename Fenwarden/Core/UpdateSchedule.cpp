/*
 * Works out whether a schedule is due and when it next runs, and turns schedules into JSON and
 * back. Fixed intervals are counted in seconds from the last update, while a custom schedule is
 * searched day by day through the calendar. isDue looks backwards for a run the last update
 * missed, nextDate looks forwards, and both searches share runOnDay. In JSON an enum case is an
 * object with one key, and the name tables tie those keys to enum values by position.
 */
#include "Fenwarden/Core/UpdateSchedule.h"

#include <string_view>

#include <nlohmann/json.hpp>

#include "Platform/Data/JSON.h"

namespace fenwarden {

namespace {

using platform::Date;
using Interval = UpdateSchedule::Interval;
using Days = UpdateSchedule::Days;

// The position of a name is the value of its Interval, and dayKindNames follows Days::Kind in the
// same way. Reading casts the index to the enum and to_json indexes with the enum, so a change of
// order on one side alone would change what stored schedules mean.
constexpr std::array<std::string_view, 6> intervalNames{"off", "hourly", "every6Hours", "daily", "weekly", "custom"};
constexpr std::array<std::string_view, 3> dayKindNames{"everyDay", "weekdays", "weekday"};

// A failed download is not tried again sooner than this.
constexpr double retryPause = 3600;
// A custom schedule looks for its run on the day asked about and on the seven
// days before (when due) or after (for the next run).
constexpr int daysAround = 7;

// Callers deal with off first, so for them an empty result means the calendar search of a custom
// schedule.
std::optional<double> intervalSeconds(Interval interval) {
    switch (interval) {
        case Interval::hourly: return 3600;
        case Interval::every6Hours: return 21600;
        case Interval::daily: return 86400;
        case Interval::weekly: return 604800;
        case Interval::off:
        case Interval::custom: return std::nullopt;
    }
    return std::nullopt;
}

// Checked before any day is tried, so runOnDay narrows only hours and minutes within these ranges
// to int.
bool hasValidTime(const UpdateSchedule& schedule) {
    return schedule.hour >= 0 && schedule.hour <= 23 && schedule.minute >= 0 && schedule.minute <= 59;
}

// The custom run on the day `offset` days from the day of `now`, when the
// schedule runs that day.
std::optional<Date> runOnDay(const UpdateSchedule& schedule, Date now, int offset, const Calendar& calendar) {
    auto day = calendar.startOfDay(now, offset);
    if (!day) return std::nullopt;
    auto weekday = calendar.weekday(*day);
    if (!weekday || !schedule.days.includes(*weekday)) return std::nullopt;
    return calendar.dateAt(*day, int(schedule.hour), int(schedule.minute));
}

std::optional<Date> latestRun(const UpdateSchedule& schedule, Date now, const Calendar& calendar) {
    if (!hasValidTime(schedule)) return std::nullopt;
    // Eight days are tried, not seven. With a run on Mondays at 14:30 and now Monday 10:00,
    // today's run is still ahead, offsets -1 to -6 are other weekdays, and -7 finds last Monday's.
    for (int offset = 0; offset >= -daysAround; --offset) {
        auto run = runOnDay(schedule, now, offset, calendar);
        if (run && *run <= now) return run;
    }
    return std::nullopt;
}

std::optional<Date> nextRun(const UpdateSchedule& schedule, Date now, const Calendar& calendar) {
    if (!hasValidTime(schedule)) return std::nullopt;
    for (int offset = 0; offset <= daysAround; ++offset) {
        auto run = runOnDay(schedule, now, offset, calendar);
        // Strictly later, while latestRun accepts a run at this very moment, so no run is both
        // past and next.
        if (run && *run > now) return run;
    }
    return std::nullopt;
}

// An object with exactly one key that names a case, whose value is an
// object: the index of that case. Keys that name no case are not counted.
template <size_t count>
std::optional<size_t> readCase(const nlohmann::json& object, const std::array<std::string_view, count>& names,
                               std::string_view key, std::string& error) {
    if (!object.is_object()) {
        error = "The value under \"" + std::string(key) + "\" is not an object.";
        return std::nullopt;
    }
    std::optional<size_t> found;
    size_t counted = 0;
    for (size_t index = 0; index < count; ++index) {
        if (object.contains(names[index])) {
            found = index;
            ++counted;
        }
    }
    // None and several are refused alike: {"daily":{},"weekly":{}} counts 2 and {"yearly":{}}
    // counts 0, while {"daily":{},"note":1} counts 1 and passes.
    if (counted != 1) {
        error = "Invalid number of keys found, expected one.";
        return std::nullopt;
    }
    if (!object.at(names[*found]).is_object()) {
        error = "The value of the case \"" + std::string(names[*found]) + "\" is not an object.";
        return std::nullopt;
    }
    return found;
}

std::optional<Days> readDays(const nlohmann::json& object, std::string& error) {
    auto kind = readCase(object, dayKindNames, "days", error);
    if (!kind) return std::nullopt;
    if (Days::Kind(*kind) != Days::Kind::weekday) return Days{Days::Kind(*kind), 0};
    // The number is not checked against 1 to 7: a 9 is kept, equals no weekday in that range, and
    // so gives no run.
    auto day = platform::readRequired<int64_t>(object.at("weekday"), "_0");
    if (!day) {
        error = "The case \"weekday\" has no integer under \"_0\".";
        return std::nullopt;
    }
    return Days::weekday(*day);
}

std::optional<int64_t> readInteger(const nlohmann::json& json, std::string_view key, std::string& error) {
    auto value = platform::readRequired<int64_t>(json, key);
    if (!value) error = "No integer under \"" + std::string(key) + "\".";
    return value;
}

const nlohmann::json* requiredMember(const nlohmann::json& json, std::string_view key, std::string& error) {
    const nlohmann::json* value = platform::member(json, key);
    if (!value) error = "No value under \"" + std::string(key) + "\".";
    return value;
}

std::optional<UpdateSchedule> readSchedule(const nlohmann::json& json, std::string& error) {
    const nlohmann::json* interval = requiredMember(json, "interval", error);
    if (!interval) return std::nullopt;
    auto intervalIndex = readCase(*interval, intervalNames, "interval", error);
    if (!intervalIndex) return std::nullopt;
    const nlohmann::json* daysValue = requiredMember(json, "days", error);
    if (!daysValue) return std::nullopt;
    auto days = readDays(*daysValue, error);
    if (!days) return std::nullopt;
    auto hour = readInteger(json, "hour", error);
    if (!hour) return std::nullopt;
    auto minute = readInteger(json, "minute", error);
    if (!minute) return std::nullopt;
    return UpdateSchedule{Interval(*intervalIndex), *days, *hour, *minute};
}

// An empty object is the default payload because readCase refuses a case whose value is not an
// object.
nlohmann::json caseObject(std::string_view name, nlohmann::json payload = nlohmann::json::object()) {
    nlohmann::json object = nlohmann::json::object();
    object[std::string(name)] = std::move(payload);
    return object;
}

}  // namespace

const std::array<Days, 9> Days::allCases{Days::everyDay(),  Days::weekdays(),  Days::weekday(2),
                                         Days::weekday(3),  Days::weekday(4),  Days::weekday(5),
                                         Days::weekday(6),  Days::weekday(7),  Days::weekday(1)};

bool Days::includes(int weekday) const {
    switch (kind) {
        case Kind::everyDay: return true;
        case Kind::weekdays: return weekday >= 2 && weekday <= 6;
        case Kind::weekday: return weekday == day;
    }
    return false;
}

bool UpdateSchedule::isDue(std::optional<Date> updated, std::optional<Date> tried, Date now,
                           const Calendar& calendar) const {
    // A try failed when it is later than the last success or when there was no success; equal
    // times count as a success.
    bool lastTryFailed = tried && (!updated || *tried > *updated);
    // After a failure at 10:00 the answer at 10:40 is no (2400 seconds); from 11:00 on (3600) the
    // schedule itself decides.
    if (lastTryFailed && now.secondsSince(*tried) < retryPause) return false;
    if (interval == Interval::off) return false;
    // With no update to count from, every schedule but off is due at once, even a custom one that
    // has no run.
    if (!updated) return true;
    if (auto seconds = intervalSeconds(interval)) return now.secondsSince(*updated) >= *seconds;
    auto run = latestRun(*this, now, calendar);
    // Take a run every day at 14:30 and an update yesterday at 15:00. At 14:29 today the latest
    // run is yesterday's, older than the update, so nothing is due; at 14:30 it is today's, and
    // the refresh is due until an update follows it.
    return run && *updated < *run;
}

std::optional<Date> UpdateSchedule::nextDate(std::optional<Date> updated, Date now, const Calendar& calendar) const {
    if (interval == Interval::off) return std::nullopt;
    if (auto seconds = intervalSeconds(interval)) {
        Date candidate = updated.value_or(now).adding(*seconds);
        // An hourly schedule last updated three hours ago gives a moment two hours past, so now is
        // returned in its place.
        return candidate >= now ? candidate : now;
    }
    return nextRun(*this, now, calendar);
}

std::optional<UpdateSchedule> UpdateSchedule::fromJSON(const nlohmann::json& json, std::string* error) {
    std::string reason;
    auto schedule = readSchedule(json, reason);
    if (!schedule && error) *error = std::move(reason);
    return schedule;
}

void to_json(nlohmann::json& json, const UpdateSchedule& schedule) {
    const auto& days = schedule.days;
    auto dayKind = dayKindNames[size_t(days.kind)];
    json = nlohmann::json::object();
    json["interval"] = caseObject(intervalNames[size_t(schedule.interval)]);
    // Weekday 3 becomes {"weekday":{"_0":3}}, the shape readDays expects; the other kinds get an
    // empty object.
    json["days"] = days.kind == Days::Kind::weekday ? caseObject(dayKind, {{"_0", days.day}}) : caseObject(dayKind);
    json["hour"] = schedule.hour;
    json["minute"] = schedule.minute;
}

}  // namespace fenwarden
