#pragma once

// Tells a site the filter closed from one that merely failed: a pass asks
// the block log for the application's own connections the filter blocked
// while the pass ran, and a failed site whose host, or a host under it, is
// among them was closed, not broken.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "FenwardenRules/Events/FilterEvent.h"
#include "Platform/Time/Date.h"

namespace fenwarden {

// The hosts of the blocked events of `app` (both absent counting as equal)
// no earlier than a second before `since`.
std::set<std::string> closedHosts(const std::vector<FilterEvent>& events, const std::optional<std::string>& app,
                                  platform::Date since);

// Whether `hosts` holds `site` or a host ending in "." and `site`.
bool closesSite(const std::set<std::string>& hosts, std::string_view site);

}  // namespace fenwarden
