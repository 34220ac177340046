#pragma once

// What the cells of the two log tables show, apart from their drawing: the
// address cell's flag slot and tooltip, the time cell's lines, the program
// pop-up's items and which column headers sit at the right.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Fenwarden/Core/Calendar.h"
#include "Platform/Time/Date.h"

namespace fenwarden {

namespace TableCells {

// The flag slot: the same place in every row of a table that has one.
inline constexpr int flagWidth = 18;
inline constexpr int flagHeight = 13;
inline constexpr int flagTop = 2;
// Between the flag slot and the texts, and between a route's sign and title.
inline constexpr int addressSpacing = 6;
inline constexpr int lineSpacing = 1;

// A country code that names a country: not empty and not "unknown".
bool countryKnown(std::string_view country);

// Address, country name (only for a known country) and program, joined by " · ".
std::string addressTooltip(std::string_view address, std::string_view country, std::string_view program);

// The time of day, and under it the day and month when `date` is not in
// the day that holds `now`.
struct TimeLines {
    std::string time;
    std::optional<std::string> day;

    bool operator==(const TimeLines&) const = default;
};
TimeLines timeLines(platform::Date date, const Calendar& calendar, platform::Date now, std::string_view language);

// One item of the program pop-up: a program, all programs (the empty
// text), or a separator (none).
struct PickerItem {
    std::string title;
    std::optional<std::string> program;

    bool operator==(const PickerItem&) const = default;
};
// "All Programs", a separator, then the names in byte order.
std::vector<PickerItem> programPickerItems(const std::set<std::string>& programs);

}  // namespace TableCells

// The titles of the columns whose headers sit at the right, matched exactly.
class RightAlignedHeaders {
public:
    explicit RightAlignedHeaders(std::vector<std::string> titles) : titles(std::move(titles)) {}
    bool aligns(std::string_view header) const;

private:
    std::vector<std::string> titles;
};

}  // namespace fenwarden
