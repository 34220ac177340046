/*
 * Works out what the traffic chart draws and how it answers the pointer, keeping no state between
 * calls. The time axis spans the summary's buckets and converts between positions and dates: a
 * date under the pointer is matched to a bucket, and that bucket's middle is turned back into a
 * position for the readout. The period decides the bucket unit, the ticks, the labels and whether
 * a click selects anything. The traffic axis depends only on the largest bucket.
 */
#include "Fenwarden/StatisticsPage/ChartGeometry.h"

#include <algorithm>
#include <cmath>

#include "Fenwarden/Core/ByteCount.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Text/Text.h"

namespace fenwarden {

namespace {

using Bucket = stats::Summary::Bucket;

constexpr double readoutHalf = ChartGeometry::readoutWidth / 2;
constexpr double readoutDrop = 4;

// A round number near `value`: 1, 2 or 5 times a power of ten, the nearest
// one when `rounding`, else the smallest not below it.
double niceNumber(double value, bool rounding) {
    // The value must be above zero for the logarithm. It is split into a power of ten and a
    // fraction from 1 up to 10: 230 gives 100 and 2.3, so the result is 200 when rounding and 500
    // when not.
    const double exponent = std::floor(std::log10(value));
    const double power = std::pow(10.0, exponent);
    const double fraction = value / power;
    double nice = 10;
    if (rounding) {
        if (fraction < 1.5) nice = 1;
        else if (fraction < 3) nice = 2;
        else if (fraction < 7) nice = 5;
    } else {
        if (fraction <= 1) nice = 1;
        else if (fraction <= 2) nice = 2;
        else if (fraction <= 5) nice = 5;
    }
    return nice * power;
}

// The language's pattern of the hour alone, without its day period: "h" of
// "h a" in English.
std::string hourPattern(std::string_view language) {
    const std::string pattern = Calendar::bestPattern("j", language);
    std::string bare;
    bool quoted = false;
    for (const char c : pattern) {
        // Quoted text is literal, so an a or b inside it is kept; only unquoted day period letters
        // are dropped.
        if (c == '\'') quoted = !quoted;
        if (!quoted && (c == 'a' || c == 'b' || c == 'B')) continue;
        bare.push_back(c);
    }
    return std::string(platform::text::trimWhitespace(bare));
}

}  // namespace

std::optional<platform::Date> ChartGeometry::XAxis::date(double x) const {
    // A width of zero would divide by zero below. Positions outside the axis are not clamped: on a
    // 24-hour axis 480 wide, 120 gives 6 hours after the start and -20 gives an hour before it.
    if (width <= 0 || !std::isfinite(x)) return std::nullopt;
    return first.adding(last.secondsSince(first) * x / width);
}

std::optional<double> ChartGeometry::XAxis::x(platform::Date date) const {
    const double span = last.secondsSince(first);
    if (span <= 0) return std::nullopt;
    return date.secondsSince(first) / span * width;
}

std::string ChartGeometry::accessibilityLabel(TrafficPeriod period) {
    switch (unit(period)) {
        case Calendar::Unit::hour: return platform::localized("Traffic by hour");
        case Calendar::Unit::day: return platform::localized("Traffic by day");
        case Calendar::Unit::month: return platform::localized("Traffic by month");
    }
    return {};
}

double ChartGeometry::hoverWidth(TrafficPeriod period) {
    switch (period) {
        case TrafficPeriod::today:
        case TrafficPeriod::week: return 26;
        case TrafficPeriod::month: return 12;
        case TrafficPeriod::year: return 36;
    }
    return 26;
}

// No buckets at all also counts as empty.
bool ChartGeometry::isEmpty(const stats::Summary& summary) {
    return std::none_of(summary.buckets.begin(), summary.buckets.end(),
                        [](const Bucket& bucket) { return bucket.total() != 0; });
}

double ChartGeometry::opacity(const Bucket& bucket, std::optional<platform::Date> selected) {
    return !selected || *selected == bucket.start ? 1.0 : dimmedOpacity;
}

std::optional<ChartGeometry::XAxis> ChartGeometry::xAxis(const stats::Summary& summary, TrafficPeriod period,
                                                         double width, const Calendar& calendar) {
    if (summary.buckets.empty()) return std::nullopt;
    const platform::Date lastStart = summary.buckets.back().start;
    // The axis ends one unit after the last start, so the last bar gets its full width: seven
    // daily buckets span seven days, not six. If the calendar cannot add the unit, a single bucket
    // leaves a zero span, and x() then returns nothing.
    return XAxis{summary.buckets.front().start, calendar.adding(unit(period), 1, lastStart).value_or(lastStart), width};
}

std::vector<platform::Date> ChartGeometry::ticks(const stats::Summary& summary, TrafficPeriod period,
                                                 const Calendar& calendar) {
    const auto& buckets = summary.buckets;
    std::vector<platform::Date> picked;
    for (size_t index = 0; index < buckets.size(); ++index) {
        const size_t fromEnd = buckets.size() - 1 - index;
        // Today takes every third bucket from the first. A month counts from its end, so 30
        // buckets give indexes 5, 12, 19 and 26. Other periods label each bar.
        const bool taken = period == TrafficPeriod::today   ? index % 3 == 0
                           : period == TrafficPeriod::month ? fromEnd % 7 == 3
                                                            : true;
        if (taken) picked.push_back(stats::Summary::middle(buckets[index].start, unit(period), calendar));
    }
    return picked;
}

std::string ChartGeometry::xLabel(platform::Date tick, TrafficPeriod period, const Calendar& calendar,
                                  platform::Date now, std::string_view language) {
    switch (period) {
        case TrafficPeriod::today: return calendar.text(tick, hourPattern(language), language);
        case TrafficPeriod::week:
            if (calendar.civilDay(tick) == calendar.civilDay(now)) return platform::localized("Today");
            return calendar.textOfSkeleton(tick, "Ed", language);
        case TrafficPeriod::month: return calendar.textOfSkeleton(tick, "dMMM", language);
        case TrafficPeriod::year: return calendar.textOfSkeleton(tick, "MMM", language);
    }
    return {};
}

ChartGeometry::YAxis ChartGeometry::yAxis(const stats::Summary& summary) {
    double largest = 0;
    for (const auto& bucket : summary.buckets) {
        // Negative counts are taken as zero, and the sum is made in double so that two huge counts
        // cannot overflow.
        largest = std::max(largest, double(std::max<int64_t>(bucket.secure, 0)) + double(std::max<int64_t>(bucket.direct, 0)));
    }
    // Without traffic niceNumber would take the logarithm of zero, so the axis gets a top of 1 and
    // one tick.
    if (largest <= 0) return {1, {0}};
    const double range = niceNumber(largest, false);
    // desiredYTicks must exceed 1 and is only a target. If it were 5, a largest bucket of 730
    // would give range 1000, step 200 and top 800, with ticks at 0, 200, 400, 600 and 800.
    const double step = niceNumber(range / (desiredYTicks - 1), true);
    YAxis axis;
    axis.top = std::ceil(largest / step) * step;
    // Multiplying avoids adding up rounding errors, and the small tolerance keeps the top tick
    // when its product lands just above the top.
    for (int index = 0; index * step <= axis.top * (1 + 1e-12); ++index) axis.ticks.push_back(index * step);
    return axis;
}

std::string ChartGeometry::yLabel(double value, std::string_view language) {
    if (!std::isfinite(value)) return {};
    if (value == 0) return "0";
    // Beyond what a count can hold the axis shows the largest count.
    const double truncated = std::trunc(value);
    // Converting a double outside the range of int64_t is undefined, so values are cut off just
    // short of its limit.
    const int64_t bytes = truncated >= 9.2e18 ? INT64_MAX : truncated <= -9.2e18 ? INT64_MIN : int64_t(truncated);
    return formatByteCount(bytes, language);
}

std::optional<platform::Date> ChartGeometry::hovered(const stats::Summary& summary,
                                                     std::optional<platform::Date> pointerDate) {
    const auto bucket = summary.bucket(pointerDate);
    if (!bucket) return std::nullopt;
    return bucket->start;
}

std::optional<std::string> ChartGeometry::hint(TrafficPeriod period, platform::Date bucketStart,
                                               std::optional<platform::Date> selected) {
    // Today has no hint because clickSelects returns nothing for it, and the selected bar needs
    // none.
    if (period == TrafficPeriod::today || selected == bucketStart) return std::nullopt;
    if (period == TrafficPeriod::year) return platform::localized("Clicking a bar shows that month's data.");
    return platform::localized("Clicking a bar shows that day's data.");
}

std::optional<ChartGeometry::Readout> ChartGeometry::readout(const stats::Summary& summary, TrafficPeriod period,
                                                             std::optional<platform::Date> hovered,
                                                             std::optional<platform::Date> selected, const Plot& plot,
                                                             const XAxis& axis, const Calendar& calendar,
                                                             platform::Date now) {
    const auto bucket = summary.bucket(hovered);
    if (!bucket) return std::nullopt;
    const auto position = axis.x(stats::Summary::middle(bucket->start, unit(period), calendar));
    if (!position) return std::nullopt;
    const double x = *position + plot.minX;
    // Keeps the readout inside the plot. If it were 160 wide in a plot from 0 to 400, a bar at 30
    // would centre it at 80 and one at 390 at 320. In a plot narrower than the readout the right
    // edge wins.
    const double centre = std::min(plot.maxX - readoutHalf, std::max(x, plot.minX + readoutHalf));
    return Readout{centre - readoutHalf,
                   plot.minY + readoutDrop,
                   stats::Summary::title(bucket->start, unit(period), calendar, now),
                   bucket->secure,
                   bucket->direct,
                   hint(period, bucket->start, selected)};
}

std::optional<platform::Date> ChartGeometry::clickSelects(const stats::Summary& summary, TrafficPeriod period,
                                                          std::optional<platform::Date> hovered) {
    if (period == TrafficPeriod::today) return std::nullopt;
    // Qualified because the parameter hides the function of the same name.
    return ChartGeometry::hovered(summary, hovered);
}

}  // namespace fenwarden
