/*
 * Converts dates to and from ISO 8601 text and JSON numbers. Both parsers share a reader for the
 * fixed date and time part, check the ranges themselves, read a zone and hand the fields to
 * dateOf; they differ in how much they accept, the internet form being the stricter. The small
 * readers advance a shared position as they match, and a parse succeeds only if that position ends
 * at the end of the text. JSON reading and writing bypass text and use the seconds since the
 * reference date directly.
 */
#include "Platform/Time/Date.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "Platform/Time/DateCoding.h"

namespace platform {

namespace {

// Reads exactly count digits and moves position only on success; value may hold a partial number
// after a failure. The position must not exceed the size, or the unsigned subtraction would wrap.
bool readDigits(std::string_view text, size_t& position, size_t count, int& value) {
    if (text.size() - position < count) return false;
    value = 0;
    for (size_t i = 0; i < count; ++i) {
        char c = text[position + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    position += count;
    return true;
}

// Consumes c if it is next and otherwise leaves position alone, so it serves for required and
// optional characters alike.
bool expect(std::string_view text, size_t& position, char c) {
    if (position >= text.size() || text[position] != c) return false;
    ++position;
    return true;
}

// Lax: also "z" and "+hhmm".
std::optional<int> readZoneOffsetSeconds(std::string_view text, size_t& position) {
    if (position >= text.size()) return std::nullopt;
    char sign = text[position];
    if (sign == 'Z' || sign == 'z') {
        ++position;
        return 0;
    }
    if (sign != '+' && sign != '-') return std::nullopt;
    ++position;
    int hours = 0, minutes = 0;
    if (!readDigits(text, position, 2, hours)) return std::nullopt;
    // The result is ignored on purpose: the colon is optional here, so "+0530" and "+05:30" both
    // give 19800.
    expect(text, position, ':');
    if (!readDigits(text, position, 2, minutes)) return std::nullopt;
    if (hours > 23 || minutes > 59) return std::nullopt;
    int offset = hours * 3600 + minutes * 60;
    return sign == '-' ? -offset : offset;
}

// Strict: "Z" or "+hh:mm"/"-hh:mm" only.
std::optional<int> readInternetZoneOffsetSeconds(std::string_view text, size_t& position) {
    if (expect(text, position, 'Z')) return 0;
    if (position >= text.size() || (text[position] != '+' && text[position] != '-')) return std::nullopt;
    const char sign = text[position++];
    int hours = 0, minutes = 0;
    if (!readDigits(text, position, 2, hours) || !expect(text, position, ':') ||
        !readDigits(text, position, 2, minutes) || hours > 23 || minutes > 59)
        return std::nullopt;
    const int offset = hours * 3600 + minutes * 60;
    return sign == '-' ? -offset : offset;
}

struct DateTimeParts {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// "YYYY-MM-DDThh:mm:ss", digits only; ranges are the caller's to check.
std::optional<DateTimeParts> readDateTime(std::string_view text, size_t& position) {
    DateTimeParts parts;
    if (!readDigits(text, position, 4, parts.year) || !expect(text, position, '-') ||
        !readDigits(text, position, 2, parts.month) || !expect(text, position, '-') ||
        !readDigits(text, position, 2, parts.day) || !expect(text, position, 'T') ||
        !readDigits(text, position, 2, parts.hour) || !expect(text, position, ':') ||
        !readDigits(text, position, 2, parts.minute) || !expect(text, position, ':') ||
        !readDigits(text, position, 2, parts.second))
        return std::nullopt;
    return parts;
}

// The month must be 1 to 12, as it indexes the table. By the leap rule 2000 has a 29 February and
// 1900 has none.
int daysInMonth(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

Date dateOf(const DateTimeParts& parts, int offsetSeconds, double fraction) {
    struct tm fields {};
    fields.tm_year = parts.year - 1900;
    fields.tm_mon = parts.month - 1;
    fields.tm_mday = parts.day;
    fields.tm_hour = parts.hour;
    fields.tm_min = parts.minute;
    fields.tm_sec = parts.second;
    // Reads the fields as UTC, whatever the machine's zone, and carries excess over: second 60
    // becomes second 0 of the next minute.
    time_t unixSeconds = timegm(&fields);
    // The fields are local to the written zone, so the offset is subtracted: 12:00:00+02:00 is
    // 10:00:00 UTC.
    return Date::fromUnix(static_cast<double>(unixSeconds) - offsetSeconds + fraction);
}

}  // namespace

std::string Date::iso8601() const {
    // Rounds down rather than towards zero, so half a second before the Unix epoch reads 23:59:59
    // of the previous day, not 00:00:00.
    time_t seconds = static_cast<time_t>(std::floor(unixTime()));
    struct tm parts {};
    gmtime_r(&seconds, &parts);
    char buffer[80];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return buffer;
}

std::optional<Date> Date::fromISO8601(std::string_view text) {
    size_t position = 0;
    auto parts = readDateTime(text, position);
    if (!parts || parts->month < 1 || parts->month > 12 || parts->day < 1 || parts->day > 31 || parts->hour > 23 ||
        parts->minute > 59 || parts->second > 60)
        return std::nullopt;
    double fraction = 0;
    if (position < text.size() && text[position] == '.') {
        ++position;
        double scale = 0.1;
        size_t start = position;
        while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
            // Each digit weighs a tenth of the one before: ".25" adds 2 * 0.1 and 5 * 0.01.
            fraction += (text[position] - '0') * scale;
            scale /= 10;
            ++position;
        }
        // A point must be followed by at least one digit.
        if (position == start) return std::nullopt;
    }
    auto offset = readZoneOffsetSeconds(text, position);
    if (!offset || position != text.size()) return std::nullopt;
    return dateOf(*parts, *offset, fraction);
}

std::optional<Date> fromInternetDateTime(std::string_view text) {
    size_t position = 0;
    auto parts = readDateTime(text, position);
    // The month is checked before the day because daysInMonth relies on it; the order of these
    // conditions matters.
    if (!parts || parts->month < 1 || parts->month > 12 || parts->day < 1 ||
        parts->day > daysInMonth(parts->year, parts->month) || parts->hour > 23 || parts->minute > 59 ||
        parts->second > 59)
        return std::nullopt;
    auto offset = readInternetZoneOffsetSeconds(text, position);
    if (!offset || position != text.size()) return std::nullopt;
    return dateOf(*parts, *offset, 0);
}

namespace {

// A template because json and ordered_json are distinct types that need the same check. A value
// that is no number throws and leaves date unchanged.
template <typename Json>
void readDate(const Json& json, Date& date) {
    if (!json.is_number()) throw nlohmann::json::type_error::create(302, "date must be a number", &json);
    date.secondsSinceReference = json.template get<double>();
}

}  // namespace

void to_json(nlohmann::json& json, const Date& date) { json = date.secondsSinceReference; }
void from_json(const nlohmann::json& json, Date& date) { readDate(json, date); }
void to_json(nlohmann::ordered_json& json, const Date& date) { json = date.secondsSinceReference; }
void from_json(const nlohmann::ordered_json& json, Date& date) { readDate(json, date); }

}  // namespace platform
