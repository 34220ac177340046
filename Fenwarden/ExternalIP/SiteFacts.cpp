/*
 * Puts the measured exit of a site into words. countryNames gives the heading and lines the
 * details below it; text and spokenText join the same items, one for the eye and one for the ear.
 * Whether the site counts as seen from several countries is decided in one helper, so names, lines
 * and the check against the rule agree. The widths of a menu row are worked out separately at the
 * end.
 */
#include "Fenwarden/ExternalIP/SiteFacts.h"

#include <algorithm>

#include "Fenwarden/Core/CountryNames.h"
#include "Fenwarden/Core/Texts.h"
#include "Fenwarden/ExternalIP/ProviderName.h"

namespace fenwarden {

namespace {

// Space, middle dot, space.
constexpr std::string_view providerSeparator = " \u00B7 ";

// A list with a single entry does not count; info.country is used then.
bool seesSeveralCountries(const IPInfo& info) { return info.countries && info.countries->size() > 1; }

SiteFacts::Line plainLine(SiteFacts::Line::Kind kind, std::string text) {
    return {kind, text, text};
}

}  // namespace

// Never empty, but the one entry is an empty string when the country is unknown, so callers must
// be ready for that.
std::vector<std::string> SiteFacts::seenCountries() const {
    if (seesSeveralCountries(info)) return *info.countries;
    return {info.country};
}

std::vector<SiteFacts::Line> SiteFacts::lines(const std::optional<std::string>& expected) const {
    using Kind = Line::Kind;
    std::vector<Line> result;
    if (expected) result.push_back(plainLine(Kind::expected, localizedFormat("Expected: %@", *expected)));
    if (seesSeveralCountries(info)) {
        result.push_back(
            plainLine(Kind::rotation, platform::localized("The site sees IP addresses of different countries in turn")));
    }
    if (!info.ip.empty()) {
        result.push_back(plainLine(Kind::address, localizedFormat("External IP address: %@", info.ip)));
    }
    if (auto provider = providerText(providerSeparator)) {
        // The second call can be dereferenced without a check: the separator has no influence on
        // whether there is a provider text, only on how its parts are joined.
        result.push_back({Kind::network, *provider, *providerText(platform::localized("list.separator"))});
    }
    // An absent byServer is read as false.
    if (info.byServer.value_or(false)) {
        result.push_back(
            plainLine(Kind::server, platform::localized("Address determined by the secure connection's server")));
    }
    return result;
}

std::optional<std::string> SiteFacts::countryNames() const {
    if (seesSeveralCountries(info)) {
        std::vector<std::string> names;
        for (const auto& code : *info.countries) names.push_back(countryName(code, language));
        return joinWithListSeparator(names);
    }
    if (info.country.empty()) return std::nullopt;
    return countryName(info.country, language);
}

std::string SiteFacts::text(const std::optional<std::string>& expected) const {
    std::vector<std::string> items = {countryNames().value_or(platform::localized("Country unknown"))};
    for (auto& line : lines(expected)) items.push_back(std::move(line.text));
    return joinedWith(items, "\n");
}

std::string SiteFacts::spokenText(const std::optional<std::string>& expected) const {
    std::vector<std::string> items = {countryNames().value_or(platform::localized("Country unknown"))};
    for (auto& line : lines(expected)) items.push_back(std::move(line.spoken));
    return joinWithListSeparator(items);
}

std::vector<std::string> SiteFacts::disallowedCountries(CountryRule::Kind kind,
                                                        const std::vector<std::string>& countries) const {
    std::vector<std::string> refused;
    // A rule of kind any, or one that lists no countries, refuses nothing here, whatever
    // CountryRule would say.
    if (kind == CountryRule::Kind::any || countries.empty()) return refused;
    const CountryRule rule{kind, countries};
    for (const auto& code : seenCountries()) {
        // An unknown country is not held against the site.
        if (!code.empty() && !rule.allows(code)) refused.push_back(code);
    }
    return refused;
}

std::optional<std::string> SiteFacts::shortOrganization() const {
    const std::string_view organization = trimSpacesAndTabs(info.org);
    // Trimming first makes an organisation of blanks count as none. Past the check the result is
    // not empty, as shortProviderName falls back to the trimmed text.
    if (organization.empty()) return std::nullopt;
    return shortProviderName(organization);
}

std::optional<std::string> SiteFacts::shownRegion() const {
    if (!info.region) return std::nullopt;
    const std::string_view region = trimSpacesAndTabs(*info.region);
    if (region.empty() || regionIsCountry(region, info.country, language)) return std::nullopt;
    return std::string(region);
}

std::optional<std::string> SiteFacts::providerText(std::string_view separator) const {
    std::vector<std::string> parts;
    if (auto organization = shortOrganization()) parts.push_back(std::move(*organization));
    if (auto region = shownRegion()) parts.push_back(std::move(*region));
    if (parts.empty()) return std::nullopt;
    return joinedWith(parts, separator);
}

// Sixteen points of the width stay free. With name 120, right 150 and width 216, 200 are
// available: the name is sure of 80, so the right gets min(150, 120) = 120 and the name the
// remaining 80. With right 40 the name gets its full 120.
SiteRowWidths siteRowNameWidth(double name, double right, double width) {
    const double available = width - 16;
    const double rightWidth = std::min(right, std::max(0.0, available - std::min(name, 80.0)));
    // In a row narrower than 16 points available is negative; the outer max keeps the width at
    // zero.
    const double nameWidth = std::max(0.0, std::min({available - rightWidth, name, 160.0}));
    return {nameWidth, rightWidth};
}

}  // namespace fenwarden
