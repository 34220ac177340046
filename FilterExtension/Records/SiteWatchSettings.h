#pragma once

// The sites whose exit country the extension watches, as the application
// sends them. The site exit watch normalises them when it takes them.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace fenwarden {

struct SiteWatchSettings {
    struct Site {
        std::string host{};
        // True: reachable only through `countries`; false: through none of them.
        bool only = false;
        std::vector<std::string> countries{};
        // Further host names that count as the site; may be empty.
        std::vector<std::string> related{};

        static std::optional<Site> fromJSON(const nlohmann::json& json);
        bool operator==(const Site&) const = default;
    };

    std::vector<Site> sites{};
    // The IP-echo service the user prefers; absent for the automatic choice.
    std::optional<std::string> echo{};

    static std::optional<SiteWatchSettings> fromJSON(const nlohmann::json& json);
    bool operator==(const SiteWatchSettings&) const = default;
};

void to_json(nlohmann::json& json, const SiteWatchSettings::Site& site);
void to_json(nlohmann::json& json, const SiteWatchSettings& settings);

}  // namespace fenwarden
