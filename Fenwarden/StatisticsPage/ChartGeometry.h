#pragma once

// The traffic chart's rules, apart from its painting: the unit, label and
// hover width of each period, the bars' opacity, the mapping between x and
// dates, the axis ticks and their texts, the hovered bucket, the readout's
// place and hint, and what a click selects. Pure functions of their inputs.
// Main thread only.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Fenwarden/Core/Calendar.h"
#include "Fenwarden/Core/Texts.h"
#include "Fenwarden/Core/TrafficChoices.h"
#include "Fenwarden/StatisticsPage/Summary.h"
#include "Platform/Time/Clock.h"
#include "Platform/Time/Date.h"

namespace fenwarden {

struct ChartGeometry {
    // The plot area in the chart's coordinates, y growing downwards.
    struct Plot {
        double minX = 0;
        double minY = 0;
        double maxX = 0;
        double maxY = 0;

        double width() const { return maxX - minX; }
    };

    // The date range the x axis spans, from the first bucket's start to the
    // last bucket's end, over the plot's width. x counts from the plot's
    // left edge.
    struct XAxis {
        platform::Date first{};
        platform::Date last{};
        double width = 0;

        std::optional<platform::Date> date(double x) const;
        std::optional<double> x(platform::Date date) const;
    };

    struct YAxis {
        double top = 0;  // the value at the top of the plot
        std::vector<double> ticks{};
    };

    struct Readout {
        double left = 0;  // 250 wide
        double top = 0;
        std::string title{};
        int64_t secure = 0;
        int64_t direct = 0;
        std::optional<std::string> hint{};

        bool operator==(const Readout&) const = default;
    };

    static constexpr double readoutWidth = 250;
    static constexpr double dimmedOpacity = 0.35;
    static constexpr int desiredYTicks = 3;

    static Calendar::Unit unit(TrafficPeriod period) { return stats::Summary::unit(period); }
    static std::string accessibilityLabel(TrafficPeriod period);
    static double hoverWidth(TrafficPeriod period);

    // No bucket with traffic: the chart shows its empty text instead.
    static bool isEmpty(const stats::Summary& summary);
    // 1 unless another bucket than this one is selected.
    static double opacity(const stats::Summary::Bucket& bucket, std::optional<platform::Date> selected);

    static std::optional<XAxis> xAxis(const stats::Summary& summary, TrafficPeriod period, double width,
                                      const Calendar& calendar = Calendar::current());
    // The bucket middles that carry an x label: every third hour from the
    // first, every day of a week, every month, and in 30 days the days 3,
    // 10, 17 and 24 days before the newest.
    static std::vector<platform::Date> ticks(const stats::Summary& summary, TrafficPeriod period,
                                             const Calendar& calendar = Calendar::current());
    static std::string xLabel(platform::Date tick, TrafficPeriod period, const Calendar& calendar = Calendar::current(),
                              platform::Date now = platform::now(), std::string_view language = appLanguage());

    // Nice round steps from 0 past the largest bucket total (negative
    // counts as 0).
    static YAxis yAxis(const stats::Summary& summary);
    // "0" at zero, else the truncated value as a byte count; no text for a
    // value that is no number.
    static std::string yLabel(double value, std::string_view language = appLanguage());

    // The start of the bucket with traffic under the pointer, if any.
    static std::optional<platform::Date> hovered(const stats::Summary& summary,
                                                 std::optional<platform::Date> pointerDate);
    static std::optional<Readout> readout(const stats::Summary& summary, TrafficPeriod period,
                                          std::optional<platform::Date> hovered,
                                          std::optional<platform::Date> selected, const Plot& plot,
                                          const XAxis& axis, const Calendar& calendar = Calendar::current(),
                                          platform::Date now = platform::now());
    static std::optional<std::string> hint(TrafficPeriod period, platform::Date bucketStart,
                                           std::optional<platform::Date> selected);
    // The bucket start a click selects (toggles), none in the hourly view.
    static std::optional<platform::Date> clickSelects(const stats::Summary& summary, TrafficPeriod period,
                                                      std::optional<platform::Date> hovered);
};

}  // namespace fenwarden
