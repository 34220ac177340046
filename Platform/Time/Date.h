#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace platform {

// A point in time as seconds since 2001-01-01 00:00:00 UTC, the reference
// date that every stored or exchanged record uses.
struct Date {
    // Seconds between the Unix epoch and the reference date.
    static constexpr double unixOffset = 978307200.0;

    double secondsSinceReference = 0;

    static Date fromUnix(double unixSeconds) { return Date{unixSeconds - unixOffset}; }
    double unixTime() const { return secondsSinceReference + unixOffset; }

    Date adding(double seconds) const { return Date{secondsSinceReference + seconds}; }
    double secondsSince(Date other) const { return secondsSinceReference - other.secondsSinceReference; }

    // "2024-03-05T12:34:56Z" in UTC; fractions of a second are dropped.
    std::string iso8601() const;
    // Reads "YYYY-MM-DDThh:mm:ss" with an optional fraction and a zone of
    // "Z" or "+hh:mm"/"-hh:mm"/"+hhmm".
    static std::optional<Date> fromISO8601(std::string_view text);

    auto operator<=>(const Date&) const = default;
    bool operator==(const Date&) const = default;
};

// Dates travel in JSON as numbers of seconds since the reference date.
void to_json(nlohmann::json& json, const Date& date);
void from_json(const nlohmann::json& json, Date& date);
void to_json(nlohmann::ordered_json& json, const Date& date);
void from_json(const nlohmann::ordered_json& json, Date& date);

}  // namespace platform
