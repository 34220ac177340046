/*
 * Works out the texts and items of the log tables from plain values, with no widget involved.
 */
#include "Fenwarden/SettingsWindow/TableCells.h"

#include <algorithm>

#include "Fenwarden/Core/CountryNames.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

namespace TableCells {

bool countryKnown(std::string_view country) { return !country.empty() && country != "unknown"; }

std::string addressTooltip(std::string_view address, std::string_view country, std::string_view program) {
    std::string tip(address);
    if (countryKnown(country)) tip.append(" · ").append(countryName(country, appLanguage()));
    return tip.append(" · ").append(program);
}

TimeLines timeLines(platform::Date date, const Calendar& calendar, platform::Date now, std::string_view language) {
    TimeLines lines{calendar.text(date, Calendar::Style::none, Calendar::Style::shortened, language), std::nullopt};
    const auto day = calendar.civilDay(date);
    // An unknown day also gets the day line. Without the first test, two days that both could not
    // be worked out would compare equal and pass for today.
    if (!day || day != calendar.civilDay(now)) lines.day = calendar.textOfSkeleton(date, "dMMM", language);
    return lines;
}

std::vector<PickerItem> programPickerItems(const std::set<std::string>& programs) {
    // The first item holds an empty text and the second holds no value at all; that difference
    // alone tells all programs from the separator.
    std::vector<PickerItem> items{{platform::localized("All Programs"), std::string()}, {}};
    for (const auto& program : programs) items.push_back({program, program});
    return items;
}

}  // namespace TableCells

bool RightAlignedHeaders::aligns(std::string_view header) const {
    // The titles are compared as displayed, so they must be localized in the same way as the
    // headers.
    return std::find(titles.begin(), titles.end(), header) != titles.end();
}

}  // namespace fenwarden
