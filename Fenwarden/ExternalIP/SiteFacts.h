#pragma once

// What the menu, the External IP page and notifications say about the
// measured exit of one site: its countries, address, provider and region.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Fenwarden/Core/CountryRule.h"
#include "FilterExtension/Records/IPInfo.h"

namespace fenwarden {

struct SiteFacts {
    struct Line {
        enum class Kind { expected, rotation, address, network, server };

        Kind kind = Kind::expected;
        std::string text{};
        // What a screen reader says; differs from `text` only for the network.
        std::string spoken{};

        bool operator==(const Line&) const = default;
    };

    IPInfo info{};
    // Country names are given in this language (callers pass appLanguage()).
    std::string language{};

    // The lines under the country, each only when there is something to say;
    // `expected` is the rule's summary, if any.
    std::vector<Line> lines(const std::optional<std::string>& expected) const;
    // The names of the countries the site sees the user from; absent when no
    // country is known.
    std::optional<std::string> countryNames() const;
    // The country names (or "Country unknown") and then every line, one a line.
    std::string text(const std::optional<std::string>& expected) const;
    // The same, read aloud: the items joined as a list.
    std::string spokenText(const std::optional<std::string>& expected) const;
    // The seen countries the rule refuses, in their order; empty when the
    // exit meets it.
    std::vector<std::string> disallowedCountries(CountryRule::Kind kind,
                                                 const std::vector<std::string>& countries) const;
    std::optional<std::string> shortOrganization() const;
    // The region, unless it only names the exit country.
    std::optional<std::string> shownRegion() const;
    // Provider and region, those known, joined by `separator`.
    std::optional<std::string> providerText(std::string_view separator) const;

    // `info.countries` when the site is seen from several, else its country.
    std::vector<std::string> seenCountries() const;

    bool operator==(const SiteFacts&) const = default;
};

// How a site row of the menu shares its width between the name and the text
// on its right, in points.
struct SiteRowWidths {
    double name = 0;
    double right = 0;
    bool operator==(const SiteRowWidths&) const = default;
};

// The name keeps up to 80 points before the right-hand text takes room, and
// never takes more than 160.
SiteRowWidths siteRowNameWidth(double name, double right, double width);

}  // namespace fenwarden
