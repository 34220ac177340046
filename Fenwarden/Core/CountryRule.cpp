/*
 * Decides whether a country fits the user's rule, puts the rule into words, and converts it to and
 * from JSON. The kind's text serves both the JSON form and the hash.
 */
#include "Fenwarden/Core/CountryRule.h"

#include <algorithm>
#include <array>

#include "Fenwarden/Core/CountryNames.h"
#include "Fenwarden/Core/Texts.h"
#include "FenwardenRules/Support/TextEnumeration.h"
#include "Platform/Data/JSON.h"

namespace fenwarden {

namespace {

// In the order of `Kind`, which indexes it. Changing a text makes rules written with the old one
// unreadable to `fromJSON`.
constexpr std::array<std::string_view, 3> kindTexts = {"any", "only", "except"};

}  // namespace

const CountryRule& CountryRule::anyCountry() {
    static const CountryRule* const rule = new CountryRule{Kind::any, {}};
    return *rule;
}

bool CountryRule::allows(std::string_view country) const {
    if (countries.empty() || kind == Kind::any) return true;
    const bool listed = std::find(countries.begin(), countries.end(), country) != countries.end();
    // With DE and FR listed, `only` allows DE and refuses US; `except` does the reverse.
    return kind == Kind::only ? listed : !listed;
}

std::string CountryRule::summary() const {
    if (kind == Kind::any) return platform::localized("any country");
    const std::string language = appLanguage();
    std::vector<std::string> names;
    names.reserve(countries.size());
    for (const auto& code : countries) {
        std::string name = countryName(code, language);
        names.push_back(kind == Kind::only ? std::move(name) : localizedFormat("not %@", name));
    }
    // In English, DE and FR read "Germany or France" for `only`, where one match is enough, and
    // "not Germany and not France" for `except`, where each must be avoided.
    return joinList(names, kind == Kind::only ? "%1$@ or %2$@" : "%1$@ and %2$@");
}

std::optional<CountryRule> CountryRule::fromJSON(const nlohmann::ordered_json& json) {
    auto kindText = platform::readRequired<std::string>(json, "kind");
    auto kind = kindText ? parseCountryRuleKind(*kindText) : std::nullopt;
    auto countries = platform::readRequired<std::vector<std::string>>(json, "countries");
    // A missing key or unknown kind rejects the whole rule; the codes themselves aren't checked.
    if (!kind || !countries) return std::nullopt;
    return CountryRule{*kind, std::move(*countries)};
}

std::string_view toString(CountryRule::Kind kind) {
    return kindTexts[size_t(kind)];
}

std::optional<CountryRule::Kind> parseCountryRuleKind(std::string_view text) {
    return enumerationFromText<CountryRule::Kind>(kindTexts, text);
}

void to_json(nlohmann::ordered_json& json, const CountryRule& rule) {
    json = nlohmann::ordered_json::object();
    json["kind"] = toString(rule.kind);
    json["countries"] = rule.countries;
}

}  // namespace fenwarden

size_t std::hash<fenwarden::CountryRule>::operator()(const fenwarden::CountryRule& rule) const noexcept {
    size_t hash = std::hash<std::string_view>()(toString(rule.kind));
    // Each step mixes in the hash so far, so the order of codes counts, as it does in equality.
    auto feed = [&hash](size_t value) { hash ^= value + 0x9e3779b97f4a7c15ull + (hash << 6) + (hash >> 2); };
    feed(rule.countries.size());
    for (const auto& code : rule.countries) feed(std::hash<std::string>()(code));
    return hash;
}
