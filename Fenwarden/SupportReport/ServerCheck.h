#pragma once

// Would the filter now block this application's own connection to the
// product's server (to send a problem report or check for updates)? A
// prediction from the latest status, the settings and the recent block
// events; it asks the daemon nothing and changes nothing. Main thread only.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FenwardenRules/Configuration/FilterConfig.h"
#include "FenwardenRules/Events/FilterEvent.h"
#include "FenwardenRules/Policy/Policy.h"
#include "FilterExtension/Records/FilterStatus.h"
#include "Platform/Time/Date.h"

namespace fenwarden {

struct ServerCheck {
    std::optional<FilterStatus> status{};  // none before the daemon's first answer
    bool allowServer = true;               // the user's switch
    Policy::ListMode listMode = Policy::ListMode::allowlist;
    bool pathSatisfied = false;            // the network path
    // This application's identifier in the daemon's events; none for a copy
    // the daemon names by its path.
    std::optional<std::string> app{};
    std::string serverHost{};  // lower case
    platform::Date now{};
    // The configuration of the current settings; built only when the white
    // list has to decide.
    std::function<FilterConfig()> config{};

    // The first step that answers decides: no enforcing filter, or the
    // server allowed, is no block; a block of our own seen in the last minute
    // is; without a network path, with the secure connection up or in
    // black-list mode there is none; else the white list decides.
    bool blocked() const;
};

// Whether `events` hold a block of `app`'s connection to `serverHost` (or a
// name under it, in any case) at most 60 seconds before `now`, or later.
bool ownSiteBlockedRecently(const std::vector<FilterEvent>& events, const std::optional<std::string>& app,
                            platform::Date now, std::string_view serverHost);

}  // namespace fenwarden
