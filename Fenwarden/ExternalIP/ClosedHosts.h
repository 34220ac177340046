#pragma once

// Tells a site the filter closed from one that merely failed: a pass asks
// the block log for the application's own connections the filter blocked
// while the pass ran, and a failed site whose host, or a host under it, is
// among them was closed, not broken.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "FenwardenRules/Events/FilterEvent.h"
#include "Platform/Time/Date.h"

namespace fenwarden {

class FilterController;

// How many events of the block log a pass reads.
inline constexpr int64_t closedHostsLimit = 300;
// How long a pass waits for the block log, in seconds: a daemon that keeps
// silent must not hold the pass, and with it every later pass.
inline constexpr double closedHostsWait = 10;

// The hosts of the blocked events of `app` (both absent counting as equal)
// no earlier than a second before `since`.
std::set<std::string> closedHosts(const std::vector<FilterEvent>& events, const std::optional<std::string>& app,
                                  platform::Date since);

// `closedHosts` of the daemon's block log, asked through `controller`;
// `done` runs once on the main queue, with no host when the daemon cannot be
// reached, its reply does not read, or it stays silent for `closedHostsWait`
// seconds. Main thread.
void askClosedHosts(FilterController& controller, const std::optional<std::string>& app, platform::Date since,
                    std::function<void(std::set<std::string>)> done);

// Whether `hosts` holds `site` or a host ending in "." and `site`.
bool closesSite(const std::set<std::string>& hosts, std::string_view site);

}  // namespace fenwarden
