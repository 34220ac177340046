#pragma once

// The stored choices of the external IP checks besides the sites, as read at
// start, and the site-watch settings the daemon gets from the sites.

#include <cstdint>
#include <string>
#include <vector>

#include "Fenwarden/Core/Site.h"
#include "FilterExtension/Records/SiteWatchSettings.h"
#include "Platform/Storage/DefaultsValue.h"

namespace fenwarden {

struct IPCheckPreferences {
    // Seconds between passes; below 1, no timer.
    int64_t refresh = 300;
    // "auto", "amazon" or "dyn".
    std::string echo = "auto";
    bool alerts = true;

    // Every missing or faulty value takes its default; "echo" is taken only
    // as one of the two service names, exactly.
    static IPCheckPreferences read(const platform::DefaultsValue::Dictionary& domain);

    bool operator==(const IPCheckPreferences&) const = default;
};

// The sites the daemon blocks on a mismatch, in list order, with the chosen
// echo service; no echo for "auto".
SiteWatchSettings siteWatchSettings(const std::vector<Site>& sites, const std::string& echo);

}  // namespace fenwarden
