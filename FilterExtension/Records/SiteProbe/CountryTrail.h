#pragma once

// The exit countries through which one watched site was reached in the last
// half hour, in the order seen, so a rotating exit can be told from one that
// merely changed once. A plain value: its owner serialises access.

#include <optional>
#include <string>
#include <vector>

#include "Platform/Time/Date.h"

namespace fenwarden {

struct CountryTrail {
    struct Seen {
        std::string country{};
        platform::Date at{};
        bool operator==(const Seen&) const = default;
    };

    // Oldest first; neighbours never share a country.
    std::vector<Seen> seen{};

    static constexpr double window = 1800;

    // An empty country changes nothing, not even the pruning of old entries.
    void add(const std::string& country, platform::Date now);
    // The countries the exit rotates among, most recently seen first; absent
    // unless some country within the window was seen twice.
    std::optional<std::vector<std::string>> rotation(platform::Date now) const;

    bool operator==(const CountryTrail&) const = default;
};

}  // namespace fenwarden
