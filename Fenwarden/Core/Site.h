#pragma once

// A watched site: a host the user wants to reach only through certain
// countries. Its id keys every per-site state: check results, the route
// watch and notifications.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Fenwarden/Core/CountryRule.h"
#include "Platform/Data/UUID.h"

namespace fenwarden {

struct Site {
    platform::UUID id = platform::UUID::random();
    std::string host{};
    // The user's display name.
    std::optional<std::string> name{};
    // Absent: no condition.
    std::optional<CountryRule> rule{};
    // Block the site's connections while the condition is not met.
    std::optional<bool> close{};
    // Further hosts that belong to the site.
    std::optional<std::vector<std::string>> related{};

    // The name without spaces and tabs around it, or the host when that
    // leaves nothing. Line breaks are part of the name.
    std::string title() const;
    // Whether the daemon is to block the site on a mismatch: only when
    // blocking is on and the rule names countries to go by.
    bool blocksOnMismatch() const;

    // "id" and "host" are required; the optional keys may be missing or null.
    // A key of the wrong type, or a faulty rule, fails the whole site.
    static std::optional<Site> fromJSON(const nlohmann::ordered_json& json);

    bool operator==(const Site&) const = default;
};

// Keys in the order "id", "host", "name", "rule", "close", "related"; absent
// fields are left out.
void to_json(nlohmann::ordered_json& json, const Site& site);

}  // namespace fenwarden
