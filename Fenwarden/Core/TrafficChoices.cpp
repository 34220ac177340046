/*
 * Gives each choice of the statistics page its fixed text, its localized labels and, for periods,
 * the span of data to ask for. Every table is indexed by the enumerator's value, so its order must
 * follow the enumeration in the header. The fixed texts serve both writing and reading, while the
 * labels are lookup keys for translations and are never parsed.
 */
#include "Fenwarden/Core/TrafficChoices.h"

#include "FenwardenRules/Support/TextEnumeration.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

namespace {

// These are what a choice is read back from, so changing one makes a text written earlier
// unreadable.
constexpr std::array<std::string_view, 3> listTexts{"programs", "addresses", "countries"};
constexpr std::array<std::string_view, 2> sortTexts{"traffic", "name"};
constexpr std::array<std::string_view, 2> routeTexts{"secure", "direct"};
constexpr std::array<std::string_view, 4> periodTexts{"today", "week", "month", "year"};

// The English wording is itself the translation key: a reworded label needs its translations
// entered under the new wording.
constexpr std::array<std::string_view, 3> listTitles{"Programs", "Addresses", "Countries"};
constexpr std::array<std::string_view, 3> listExplanations{
    "Each program's traffic in the chosen period.",
    "Each address's traffic in the chosen period.",
    "Traffic in the chosen period by country. The country is that of the site's IP address, not of the server of "
    "the secure connection.",
};
constexpr std::array<std::string_view, 2> sortTitles{"Traffic", "Name"};
constexpr std::array<std::string_view, 2> routeTitles{"Through the secure connection", "Directly"};
// The numbers here and in `periodSpanTitles` must agree with `periodSpan`: `week` is shown as "7
// days" and covers `Span::days(7)`.
constexpr std::array<std::string_view, 4> periodTitles{"Today", "7 days", "30 days", "12 months"};
constexpr std::array<std::string_view, 4> periodSpanTitles{"today", "in 7 days", "in 30 days", "in 12 months"};

template <typename Enumeration, size_t count>
std::string localizedEntry(const std::array<std::string_view, count>& keys, Enumeration value) {
    // The cast is unchecked, so `value` must be a declared enumerator.
    return platform::localized(keys[size_t(value)]);
}

}  // namespace

std::string_view toString(TrafficList list) { return listTexts[size_t(list)]; }
std::string_view toString(TrafficSort sort) { return sortTexts[size_t(sort)]; }
std::string_view toString(TrafficRoute route) { return routeTexts[size_t(route)]; }
std::string_view toString(TrafficPeriod period) { return periodTexts[size_t(period)]; }

// Each parser searches the table its `toString` writes from, so the two directions cannot drift
// apart.
std::optional<TrafficList> parseTrafficList(std::string_view text) {
    return enumerationFromText<TrafficList>(listTexts, text);
}
std::optional<TrafficSort> parseTrafficSort(std::string_view text) {
    return enumerationFromText<TrafficSort>(sortTexts, text);
}
std::optional<TrafficRoute> parseTrafficRoute(std::string_view text) {
    return enumerationFromText<TrafficRoute>(routeTexts, text);
}
std::optional<TrafficPeriod> parseTrafficPeriod(std::string_view text) {
    return enumerationFromText<TrafficPeriod>(periodTexts, text);
}

std::string title(TrafficList list) { return localizedEntry(listTitles, list); }
std::string explanation(TrafficList list) { return localizedEntry(listExplanations, list); }
std::string title(TrafficSort sort) { return localizedEntry(sortTitles, sort); }
std::string title(TrafficRoute route) { return localizedEntry(routeTitles, route); }
std::string title(TrafficPeriod period) { return localizedEntry(periodTitles, period); }
std::string spanTitle(TrafficPeriod period) { return localizedEntry(periodSpanTitles, period); }

TrafficReport::Span periodSpan(TrafficPeriod period) {
    using Span = TrafficReport::Span;
    // Without a default case, compilers can warn when a new period has no span here.
    switch (period) {
        case TrafficPeriod::today: return Span::days(1);
        case TrafficPeriod::week: return Span::days(7);
        case TrafficPeriod::month: return Span::days(30);
        // Counted in months, unlike the other periods, which are counted in days.
        case TrafficPeriod::year: return Span::months(12);
    }
    // Reached only by a value outside the enumeration; it then gets the same span as `week`.
    return Span::days(7);
}

}  // namespace fenwarden
