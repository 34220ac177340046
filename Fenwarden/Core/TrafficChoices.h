#pragma once

// The choices of the statistics page. Each is known by its text value, which
// is also what a choice is read back from (exactly, letter case included).

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "FilterExtension/Records/TrafficReport.h"

namespace fenwarden {

// Which list the statistics page shows.
enum class TrafficList { programs, addresses, countries };
// The order of its rows.
enum class TrafficSort { traffic, name };
// Which route's traffic is counted; no route stands for all of them.
enum class TrafficRoute { secure, direct };
// The period covered.
enum class TrafficPeriod { today, week, month, year };

inline constexpr std::array allTrafficLists{TrafficList::programs, TrafficList::addresses, TrafficList::countries};
inline constexpr std::array allTrafficSorts{TrafficSort::traffic, TrafficSort::name};
inline constexpr std::array allTrafficRoutes{TrafficRoute::secure, TrafficRoute::direct};
inline constexpr std::array allTrafficPeriods{TrafficPeriod::today, TrafficPeriod::week, TrafficPeriod::month,
                                              TrafficPeriod::year};

std::string_view toString(TrafficList list);
std::string_view toString(TrafficSort sort);
std::string_view toString(TrafficRoute route);
std::string_view toString(TrafficPeriod period);

std::optional<TrafficList> parseTrafficList(std::string_view text);
std::optional<TrafficSort> parseTrafficSort(std::string_view text);
std::optional<TrafficRoute> parseTrafficRoute(std::string_view text);
std::optional<TrafficPeriod> parseTrafficPeriod(std::string_view text);

// Localized labels of the pickers and captions.
std::string title(TrafficList list);
std::string explanation(TrafficList list);
std::string title(TrafficSort sort);
std::string title(TrafficRoute route);
std::string title(TrafficPeriod period);
// The whole period as the page's summary names it ("in 7 days").
std::string spanTitle(TrafficPeriod period);
// The span of addresses the period covers: 1, 7 or 30 days, or 12 months.
TrafficReport::Span periodSpan(TrafficPeriod period);

}  // namespace fenwarden
