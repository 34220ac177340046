#pragma once

// The arithmetic of the editable list and of the other lists that build
// only their visible rows: which rows exist for a scroll offset, when a
// scroll is worth a redraw, where the scroll marker stands and which row a
// flash reveals. Plain functions, no widgets.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fenwarden {

namespace EditableListRules {

// Rows built beyond the visible ones, above and below.
inline constexpr int spare = 6;
// How far a highlight plate reaches beyond its row on each side.
inline constexpr double plateMargin = 6;

// Where the rows of a list stand: all of one height, or each of its own
// (kept as running sums, so a place is found by halving).
class RowHeights {
public:
    // `height` positive and finite.
    static RowHeights uniform(size_t count, double height);
    // Each height positive and finite.
    static RowHeights each(const std::vector<double>& heights);

    size_t count() const { return rows; }
    // The top of a row; `top(count())` is the height of all rows.
    double top(size_t index) const;
    // The row that holds `y`: the last one starting at or before it (0 above the list, count() below it).
    size_t rowAt(double y) const;
    // The first row starting at or after `y`.
    size_t rowFrom(double y) const;

private:
    size_t rows = 0;
    double height = 0;            // while uniform
    std::vector<double> tops{};   // otherwise: count() + 1 running sums from 0
};

struct Built {
    double full = 0;    // all rows
    double shown = 0;   // the list's own height
    bool scrolls = false;
    size_t first = 0;   // first built row
    size_t end = 0;     // one past the last built row

    bool operator==(const Built&) const = default;
};

// For `rows`, a list at most `most` tall (infinity: no limit) scrolled to
// `top`.
Built builtRows(const RowHeights& rows, double most, double top, int spareRows = spare);
// For `count` rows of `rowHeight` (positive, finite).
Built builtRows(size_t count, double rowHeight, double most, double top, int spareRows = spare);

// The offset to record after the scroll view reports `reported`: it changes
// only when the first visible row does, so a scroll within a row redraws
// nothing.
double recordedTop(double top, double reported, double rowHeight);

// Where the scroll marker stands: at `target`, but never past the last row.
size_t markerIndex(size_t target, size_t count);

// The first of `ids` (in list order) waiting in `reveal`; none while none of
// them has arrived.
std::optional<size_t> revealIndex(const std::vector<std::string>& ids, const std::set<std::string>& reveal);

}  // namespace EditableListRules

}  // namespace fenwarden
