#pragma once

// The traffic statistics as the extension hands them to the application:
// open connections, traffic by day or month, program and route, and the
// addresses and countries reached. The statistics service keeps its day,
// month and address files in the same records.
//
// A program key names a program in these records: its bundle identifier,
// else its code-signing identifier, else its executable path, else "?".

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Time/Date.h"
#include "Platform/Data/UUID.h"

namespace fenwarden {

struct TrafficReport {
    // How a connection leaves the device. Written as the case's name; the
    // order of the cases is part of the interface.
    enum class Route { secure, directListed, direct, secureServer, local, proxy, directSignIn };

    // Bytes by route, keyed by the route's text.
    using RouteBytes = std::map<std::string, int64_t>;

    // A program's executable file.
    struct ProgramFile {
        std::optional<std::string> path{};
        std::optional<std::string> team{};

        static std::optional<ProgramFile> fromJSON(const nlohmann::json& json);
        bool operator==(const ProgramFile&) const = default;
    };

    // One connection that the statistics follow. Not the flow filter's
    // Connection: this one carries only what the application shows.
    struct Connection {
        std::string app{};
        std::string address{};
        Route route = Route::secure;
        platform::Date opened{};
        int64_t sent = 0;
        int64_t received = 0;
        std::optional<ProgramFile> file{};
        std::optional<platform::UUID> id{};
        std::optional<std::string> country{};

        static std::optional<Connection> fromJSON(const nlohmann::json& json);
    };

    // A day record, or a month record summing the days named in `merged`.
    struct Day {
        std::string day{};
        int64_t secure = 0;
        int64_t direct = 0;
        std::map<std::string, RouteBytes> programs{};
        std::optional<std::vector<int64_t>> secureHours{};
        std::optional<std::vector<int64_t>> directHours{};
        std::optional<std::map<std::string, ProgramFile>> files{};
        std::optional<std::vector<std::string>> merged{};

        static std::optional<Day> fromJSON(const nlohmann::json& json);
        bool operator==(const Day&) const = default;
    };

    // Bytes by program, remote address and route, and by country and route.
    struct Addresses {
        std::string day{};
        std::map<std::string, std::map<std::string, RouteBytes>> programs{};
        std::optional<std::vector<std::string>> merged{};
        std::optional<std::map<std::string, RouteBytes>> countries{};

        static std::optional<Addresses> fromJSON(const nlohmann::json& json);
        bool operator==(const Addresses&) const = default;
    };

    // The span of days or months that an address request names. It travels
    // as text, never as JSON.
    struct Span {
        enum class Kind { days, day, month, months };

        Kind kind = Kind::days;
        // How many days (1 to 30) or months (1 to 12); 0 for day and month.
        int64_t count = 0;
        // The day ("2024-05-17") or month ("2024-05") name; empty otherwise.
        std::string name{};

        static Span days(int64_t count) { return Span{Kind::days, count, {}}; }
        static Span day(std::string name) { return Span{Kind::day, 0, std::move(name)}; }
        static Span month(std::string name) { return Span{Kind::month, 0, std::move(name)}; }
        static Span months(int64_t count) { return Span{Kind::months, count, {}}; }

        // The span that a request text names, counts capped at 30 days and
        // 12 months; empty when the text names none.
        static std::optional<Span> parse(std::string_view text);
        // The text that names this span, and under which its answer is cached.
        std::string key() const;

        bool operator==(const Span&) const = default;
    };

    std::vector<Connection> open{};
    Day today{};

    static std::optional<TrafficReport> fromJSON(const nlohmann::json& json);
};

std::string_view toString(TrafficReport::Route route);
// One of the seven texts exactly, with no trimming or change of case.
std::optional<TrafficReport::Route> parseRoute(std::string_view text);

void to_json(nlohmann::json& json, TrafficReport::Route route);
void to_json(nlohmann::json& json, const TrafficReport::ProgramFile& file);
void to_json(nlohmann::json& json, const TrafficReport::Connection& connection);
void to_json(nlohmann::json& json, const TrafficReport::Day& day);
void to_json(nlohmann::json& json, const TrafficReport::Addresses& addresses);
void to_json(nlohmann::json& json, const TrafficReport& report);

}  // namespace fenwarden
