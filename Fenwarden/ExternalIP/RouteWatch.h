#pragma once

// Turns the noisy readings of the sites' exit countries into a believed
// state per site: a country is believed at once, a failure only once
// failures have lasted 30 seconds, and a site seen from countries in turn is
// told apart from one whose exit merely moved. A plain value, owned and used
// by the external-IP checker on the main thread.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Fenwarden/Core/CountryRule.h"
#include "FilterExtension/Records/SiteProbe/CountryTrail.h"
#include "Platform/Data/UUID.h"
#include "Platform/Time/Date.h"

namespace fenwarden {

struct RouteWatch {
    // A country code, or a failure to read one.
    struct Reading {
        // Absent for a failure.
        std::optional<std::string> country{};

        static Reading inCountry(std::string code) { return Reading{std::move(code)}; }
        static Reading failed() { return Reading{}; }
        bool isFailed() const { return !country; }

        bool operator==(const Reading&) const = default;
    };

    struct State {
        // Start of the current run of failures; absent while none is pending.
        std::optional<platform::Date> failingSince{};
        // Absent until the first country or the first confirmed failure.
        std::optional<Reading> confirmed{};
        CountryTrail trail{};
        // The countries the site alternates between, newest first.
        std::optional<std::vector<std::string>> rotation{};

        bool operator==(const State&) const = default;
    };

    // Whether a site's believed reading meets its rule.
    struct Mismatch {
        enum class Kind { none, failed, outside };

        Kind kind = Kind::none;
        // For `outside`: the code, or the rotation's codes joined by ",".
        std::string country{};
        // For `outside`: the rule refused.
        CountryRule rule{};

        static Mismatch outside(std::string country, CountryRule rule) {
            return {Kind::outside, std::move(country), std::move(rule)};
        }
        bool operator==(const Mismatch&) const = default;
    };

    // How long failures must last before they are believed, in seconds.
    static constexpr double failureConfirmation = 30;

    // The rule of every site that has one.
    std::map<platform::UUID, CountryRule> rules{};
    // Every site recorded at least once.
    std::map<platform::UUID, State> states{};

    void record(const platform::UUID& site, const Reading& reading, platform::Date now);
    // After a network change: runs of failures and trails start again; what
    // is believed stays.
    void reset();
    Mismatch mismatch(const platform::UUID& site) const;
    // Absent for no site or one; false while offline; true when every site's
    // believed reading is a failure; absent otherwise, so each site is judged
    // by itself.
    std::optional<bool> allFailed(const std::vector<platform::UUID>& sites, bool online) const;
    // Whether the rule allows every code; an empty list is allowed.
    static bool rotationAllowed(const std::vector<std::string>& codes, CountryRule::Kind kind,
                                const std::vector<std::string>& countries);

    bool operator==(const RouteWatch&) const = default;
};

}  // namespace fenwarden
