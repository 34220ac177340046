/*
 * Works out which rows of a long list must exist at a scroll offset, so that only those near the
 * visible part are built. Row positions come from multiplication when one height serves the whole
 * list, or else from running sums searched by halving; an empty sum vector marks the first case.
 * builtRows combines both lookups into a half-open range of rows.
 */
#include "Fenwarden/ListPages/EditableListRules.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace fenwarden::EditableListRules {

namespace {

bool usable(double rowHeight) { return std::isfinite(rowHeight) && rowHeight > 0; }

}  // namespace

RowHeights RowHeights::uniform(size_t count, double height) {
    assert(usable(height));
    RowHeights rows;
    rows.rows = count;
    rows.height = height;
    return rows;
}

RowHeights RowHeights::each(const std::vector<double>& heights) {
    RowHeights rows;
    rows.rows = heights.size();
    rows.tops.reserve(heights.size() + 1);
    rows.tops.push_back(0);
    for (const double height : heights) {
        assert(usable(height));
        // With asserts compiled out an unusable height counts as 0, so the sums never decrease,
        // which both binary searches need.
        rows.tops.push_back(rows.tops.back() + (usable(height) ? height : 0));
    }
    return rows;
}

double RowHeights::top(size_t index) const {
    index = std::min(index, rows);
    return tops.empty() ? double(index) * height : tops[index];
}

size_t RowHeights::rowAt(double y) const {
    if (tops.empty()) {
        if (!usable(height)) return 0;
        // Clamped while still a double, because converting an out-of-range value to size_t is
        // undefined.
        return size_t(std::clamp(std::trunc(y / height), 0.0, double(rows)));
    }
    const auto after = std::upper_bound(tops.begin(), tops.end(), y);
    return after == tops.begin() ? 0 : std::min(size_t(after - tops.begin()) - 1, rows);
}

size_t RowHeights::rowFrom(double y) const {
    if (tops.empty()) {
        if (!usable(height)) return 0;
        return size_t(std::clamp(std::ceil(y / height), 0.0, double(rows)));
    }
    return size_t(std::lower_bound(tops.begin(), tops.end(), y) - tops.begin());
}

Built builtRows(const RowHeights& rows, double most, double top, int spareRows) {
    Built built;
    built.full = rows.top(rows.count());
    built.shown = std::min(most, built.full);
    built.scrolls = most < built.full;
    const double offset = std::max(0.0, std::min(built.full - built.shown, top));
    const size_t spare = size_t(std::max(spareRows, 0));
    const size_t first = rows.rowAt(offset);
    // Compared before subtracting, since size_t would wrap below zero. With 100 rows of 20, a
    // limit of 100, offset 250 and 6 spare rows, rowAt gives 12 and rowFrom(350) gives 18, so rows
    // 6 to 23 are built.
    built.first = first > spare ? first - spare : 0;
    built.end = std::max(built.first, std::min(rows.rowFrom(offset + built.shown) + spare, rows.count()));
    return built;
}

Built builtRows(size_t count, double rowHeight, double most, double top, int spareRows) {
    assert(usable(rowHeight));
    if (!usable(rowHeight)) return {};
    return builtRows(RowHeights::uniform(count, rowHeight), most, top, spareRows);
}

double recordedTop(double top, double reported, double rowHeight) {
    assert(usable(rowHeight));
    if (!usable(rowHeight)) return top;
    // With rows of 20 and a recorded 45, a report of 59 keeps 45, while 61 is recorded because row
    // 3 is now first.
    return std::trunc(reported / rowHeight) != std::trunc(top / rowHeight) ? reported : top;
}

size_t markerIndex(size_t target, size_t count) { return std::min(target, count == 0 ? 0 : count - 1); }

std::optional<size_t> revealIndex(const std::vector<std::string>& ids, const std::set<std::string>& reveal) {
    if (reveal.empty()) return std::nullopt;
    const auto found = std::find_if(ids.begin(), ids.end(), [&](const auto& id) { return reveal.contains(id); });
    if (found == ids.end()) return std::nullopt;
    return size_t(found - ids.begin());
}

}  // namespace fenwarden::EditableListRules
