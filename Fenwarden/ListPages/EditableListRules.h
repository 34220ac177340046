#pragma once

// The arithmetic of the editable list: which rows exist for a scroll offset,
// when a scroll is worth a redraw, where the scroll marker stands and which
// row a flash reveals. Plain functions, no widgets.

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

struct Built {
    double full = 0;    // all rows
    double shown = 0;   // the list's own height
    bool scrolls = false;
    size_t first = 0;   // first built row
    size_t end = 0;     // one past the last built row

    bool operator==(const Built&) const = default;
};

// For `count` rows of `rowHeight` (positive, finite), a list at most `most`
// tall (infinity: no limit) scrolled to `top`.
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
