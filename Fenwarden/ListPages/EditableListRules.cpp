#include "Fenwarden/ListPages/EditableListRules.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace fenwarden::EditableListRules {

namespace {

bool usable(double rowHeight) { return std::isfinite(rowHeight) && rowHeight > 0; }

}  // namespace

Built builtRows(size_t count, double rowHeight, double most, double top, int spareRows) {
    assert(usable(rowHeight));
    Built built;
    if (!usable(rowHeight)) return built;
    built.full = double(count) * rowHeight;
    built.shown = std::min(most, built.full);
    built.scrolls = most < built.full;
    const double offset = std::max(0.0, std::min(built.full - built.shown, top));
    const double first = std::trunc(offset / rowHeight) - spareRows;
    built.first = size_t(std::clamp(first, 0.0, double(count)));
    const double end = std::ceil((offset + built.shown) / rowHeight) + spareRows;
    built.end = size_t(std::max(double(built.first), std::min(end, double(count))));
    return built;
}

double recordedTop(double top, double reported, double rowHeight) {
    assert(usable(rowHeight));
    if (!usable(rowHeight)) return top;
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
