#pragma once

// The filter's traffic records summed for the statistics page's period: the
// chart's buckets by hour, day or month, the two route totals and each
// program's traffic, of the whole period or of the one selected bucket.
// A pure value, built afresh for each drawing. Main thread only.
//
// Route rule: a table of bytes by route counts its "secure" bytes as secure
// and its "direct", "directListed" and "directSignIn" bytes as direct; the
// other routes count in neither. Sums saturate at the 64-bit limits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Fenwarden/Core/Calendar.h"
#include "Fenwarden/Core/Texts.h"
#include "Fenwarden/Core/TrafficChoices.h"
#include "FilterExtension/Records/TrafficReport.h"
#include "Platform/Time/Clock.h"
#include "Platform/Time/Date.h"

namespace fenwarden::stats {

int64_t saturatingAdd(int64_t a, int64_t b);
int64_t secureBytes(const TrafficReport::RouteBytes& routes);
int64_t directBytes(const TrafficReport::RouteBytes& routes);

struct Summary {
    struct Bucket {
        platform::Date start{};  // its identity
        int64_t secure = 0;
        int64_t direct = 0;

        int64_t total() const { return saturatingAdd(secure, direct); }
        bool operator==(const Bucket&) const = default;
    };

    struct Program {
        std::string id{};  // the program key, its identity
        int64_t secure = 0;
        int64_t direct = 0;

        int64_t total() const { return saturatingAdd(secure, direct); }
        bool operator==(const Program&) const = default;
    };

    std::vector<Bucket> buckets{};  // oldest first
    int64_t secure = 0;
    int64_t direct = 0;
    std::vector<Program> programs{};  // largest total first, ties in key order

    Summary() = default;
    // `days` are the day records, `months` the month records; `selected` is
    // the start of the chosen bucket (none for the whole period). "Today"
    // is the day of `now` in `calendar`.
    Summary(const std::vector<TrafficReport::Day>& days, const std::vector<TrafficReport::Day>& months,
            TrafficPeriod period, std::optional<platform::Date> selected,
            const Calendar& calendar = Calendar::current(), platform::Date now = platform::now());

    // The keys of the filter's records: "2026-12-16" and "2026-12".
    static std::string dayKey(platform::Date date, const Calendar& calendar = Calendar::current());
    static std::string monthKey(platform::Date date, const Calendar& calendar = Calendar::current());

    // The unit of a period's buckets.
    static Calendar::Unit unit(TrafficPeriod period);

    // The line under a route total: a route's part of all traffic ("42% of
    // the traffic"), or a single space while there is no traffic, so that
    // the line keeps its height.
    static std::string share(int64_t part, int64_t secure, int64_t direct,
                             std::string_view language = appLanguage());

    // A bucket's readout title: "December 2026", "10:00–11:00", "Today" or
    // "Wednesday, 16 December".
    static std::string title(platform::Date start, Calendar::Unit unit, const Calendar& calendar = Calendar::current(),
                             platform::Date now = platform::now(), std::string_view language = appLanguage());

    // Halfway between a bucket's start and the start of the next one.
    static platform::Date middle(platform::Date start, Calendar::Unit unit,
                                 const Calendar& calendar = Calendar::current());

    // The last bucket that starts at or before `date`, when it has traffic.
    std::optional<Bucket> bucket(std::optional<platform::Date> date) const;

    bool operator==(const Summary&) const = default;
};

}  // namespace fenwarden::stats
