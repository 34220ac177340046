#pragma once

// The state of the site exit watch, carried in the status reply while at
// least one site is watched.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Time/Date.h"

namespace fenwarden {

struct SiteWatchReport {
    // What is known of one watched site: the device's own (direct) exit and
    // the site's exit through the server of the secure connection.
    struct Site {
        std::string host{};
        std::optional<std::string> directIP{};
        std::optional<std::string> direct{};
        std::optional<std::string> viaServerIP{};
        std::optional<std::string> viaServer{};
        // Set only as true by the watch.
        std::optional<bool> unmeasurable{};
        // Set only as true, and only with `viaServerIP`.
        std::optional<bool> byServer{};
        std::optional<std::vector<std::string>> viaServerCountries{};
        // Both measurements were taken since the last change of networks.
        bool current = false;
        // The later of the two measurements.
        std::optional<platform::Date> at{};

        static std::optional<Site> fromJSON(const nlohmann::json& json);
        bool operator==(const Site&) const = default;
    };

    std::vector<Site> sites{};
    // When the watch last took a change of networks into account.
    std::optional<platform::Date> changedAt{};

    static std::optional<SiteWatchReport> fromJSON(const nlohmann::json& json);
    bool operator==(const SiteWatchReport&) const = default;
};

void to_json(nlohmann::json& json, const SiteWatchReport::Site& site);
void to_json(nlohmann::json& json, const SiteWatchReport& report);

}  // namespace fenwarden
