#include "Platform/Time/Date.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

namespace platform {

namespace {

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

bool expect(std::string_view text, size_t& position, char c) {
    if (position >= text.size() || text[position] != c) return false;
    ++position;
    return true;
}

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
    expect(text, position, ':');
    if (!readDigits(text, position, 2, minutes)) return std::nullopt;
    if (hours > 23 || minutes > 59) return std::nullopt;
    int offset = hours * 3600 + minutes * 60;
    return sign == '-' ? -offset : offset;
}

}  // namespace

std::string Date::iso8601() const {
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
    int year, month, day, hour, minute, second;
    if (!readDigits(text, position, 4, year) || !expect(text, position, '-') ||
        !readDigits(text, position, 2, month) || !expect(text, position, '-') ||
        !readDigits(text, position, 2, day) || !expect(text, position, 'T') ||
        !readDigits(text, position, 2, hour) || !expect(text, position, ':') ||
        !readDigits(text, position, 2, minute) || !expect(text, position, ':') ||
        !readDigits(text, position, 2, second))
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    double fraction = 0;
    if (position < text.size() && text[position] == '.') {
        ++position;
        double scale = 0.1;
        size_t start = position;
        while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
            fraction += (text[position] - '0') * scale;
            scale /= 10;
            ++position;
        }
        if (position == start) return std::nullopt;
    }
    auto offset = readZoneOffsetSeconds(text, position);
    if (!offset || position != text.size()) return std::nullopt;

    struct tm parts {};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    time_t unixSeconds = timegm(&parts);
    return Date::fromUnix(static_cast<double>(unixSeconds) - *offset + fraction);
}

namespace {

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
