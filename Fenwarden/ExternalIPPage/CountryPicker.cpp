/*
 * Supplies the countries to choose from and edits the chosen ones. The full list is filtered,
 * named and sorted once, and each search picks from it. The picker keeps no selection of its own:
 * ticks are read from the binding, and each toggle writes the changed list back to it.
 */
#include "Fenwarden/ExternalIPPage/CountryPicker.h"

#include <algorithm>
#include <array>
#include <utility>

#include "Fenwarden/Core/CountryNames.h"
#include "Fenwarden/Core/Texts.h"
#include "Platform/Text/Collation.h"
#include "Platform/Text/Locales.h"

namespace fenwarden {

namespace {

// Region codes of ICU's territories that stand for no country.
constexpr std::array<std::string_view, 14> notCountries{"AC", "CP", "CQ", "DG", "EA", "EU", "EZ",
                                                        "IC", "QO", "TA", "UN", "XA", "XB", "ZZ"};

// Numeric region codes such as "001" fail here; the size is tested first, so both indexes are
// valid.
bool twoLetters(const std::string& code) {
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    return code.size() == 2 && letter(code[0]) && letter(code[1]);
}

bool isCountry(const std::string& code) {
    return twoLetters(code) && std::find(notCountries.begin(), notCountries.end(), code) == notCountries.end();
}

}  // namespace

std::vector<Country> selectableCountries(const std::vector<std::string>& regions,
                                         const std::function<std::string(const std::string&)>& name,
                                         std::string_view language) {
    std::vector<Country> countries;
    for (const auto& code : regions) {
        if (isCountry(code)) countries.push_back({code, name(code)});
    }
    const platform::text::Collation collation(language);
    // Stable, so countries whose names compare equal keep the order of `regions`.
    std::stable_sort(countries.begin(), countries.end(),
                     [&](const Country& a, const Country& b) { return collation.less(a.name, b.name); });
    return countries;
}

const std::vector<Country>& allCountries() {
    // Static initialisation runs once, whichever thread comes first.
    static const std::vector<Country>* const countries = [] {
        const std::string language = appLanguage();
        // Never freed, so references to the list stay valid until the program ends. The language
        // is read at the first call, and names and order keep it.
        return new std::vector<Country>(selectableCountries(
            platform::text::territoryCodes(), [&](const std::string& code) { return countryName(code, language); },
            language));
    }();
    return *countries;
}

CountryPicker::CountryPicker(Countries countries, std::function<void()> done)
    : binding(std::move(countries)), finish(std::move(done)) {}

std::vector<std::string> CountryPicker::countries() const { return binding.read(); }

std::vector<Country> countriesMatching(const std::vector<Country>& countries, const std::string& search,
                                       std::string_view language) {
    if (search.empty()) return countries;
    std::vector<Country> found;
    // Copies in order, so the matches stay sorted as the full list is.
    std::copy_if(countries.begin(), countries.end(), std::back_inserter(found),
                 [&](const Country& country) { return countryMatches(country.code, search, language); });
    return found;
}

std::vector<Country> CountryPicker::shownCountries() const {
    return countriesMatching(allCountries(), search.get(), appLanguage());
}

bool CountryPicker::ticked(const std::string& code) const {
    const auto list = countries();
    return std::find(list.begin(), list.end(), code) != list.end();
}

// Edits a copy and writes it back whole. A newly ticked code goes to the end: from DE, FR,
// toggling DE leaves FR, and toggling it again gives FR, DE.
void CountryPicker::toggle(const std::string& code) {
    std::vector<std::string> list = countries();
    const auto found = std::find(list.begin(), list.end(), code);
    if (found != list.end()) {
        list.erase(found);
    } else {
        list.push_back(code);
    }
    binding.write(list);
}

// Nothing is left to save here, since each toggle has already written its change.
void CountryPicker::done() { finish(); }

}  // namespace fenwarden
