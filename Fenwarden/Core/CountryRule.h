#pragma once

// The countries through which the user wants to reach a watched site.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace fenwarden {

struct CountryRule {
    enum class Kind { any, only, except };

    Kind kind = Kind::any;
    // Upper-case two-letter codes in the user's order; may be empty.
    std::vector<std::string> countries{};

    // The rule of a site that has none: any country, no codes.
    static const CountryRule& anyCountry();

    // An empty list allows every country, whatever the kind. Codes compare as
    // written.
    bool allows(std::string_view country) const;
    // The condition in words in the application's language; empty for `only`
    // and `except` without codes.
    std::string summary() const;

    // Strict: both keys are required and the kind must be one of the three.
    static std::optional<CountryRule> fromJSON(const nlohmann::ordered_json& json);

    bool operator==(const CountryRule&) const = default;
};

std::string_view toString(CountryRule::Kind kind);
// Nothing for any text but the three kinds.
std::optional<CountryRule::Kind> parseCountryRuleKind(std::string_view text);

void to_json(nlohmann::ordered_json& json, const CountryRule& rule);

}  // namespace fenwarden

template <>
struct std::hash<fenwarden::CountryRule> {
    size_t operator()(const fenwarden::CountryRule& rule) const noexcept;
};
