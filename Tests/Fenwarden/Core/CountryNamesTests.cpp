/*
 * Checks how country codes become names, and how lists, searches and region comparisons use those
 * names. A name is taken from the override table of the language, then from the locale data, and
 * the code itself is the last resort.
 */
#include "Fenwarden/Core/CountryNames.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using fenwarden::countryList;
using fenwarden::countryMatches;
using fenwarden::countryName;
using fenwarden::regionIsCountry;

TEST(CountryNamesTest, NamesFromTheTableThenTheLocaleThenTheCode) {
    struct Case {
        const char* code;
        const char* language;
        const char* name;
    };
    // ru-RU, ru_RU and ru all give Russian names. QQ has no name, so it comes back as it is, and
    // so do texts that aren't exactly a code, such as " DE" and "DEU".
    const std::vector<Case> cases = {
        {"US", "ru-RU", "США"},
        {"US", "ru", "США"},
        {"SH", "ru_RU", "Остров Святой Елены"},
        {"DE", "ru-RU", "Германия"},
        {"US", "de", "Vereinigte Staaten"},
        {"DE", "ja", "ドイツ"},
        {"US", "en", "United States"},
        {"QQ", "en", "QQ"},
        {"QQ", "ru", "QQ"},
        // A language ICU has no data for answers the same in every environment.
        {"DE", "xx", "DE"},
        {"DE", "", "DE"},
        {"DE", "not a language!", "DE"},
        {" DE", "en", " DE"},
        {"", "en", ""},
        {"DEU", "en", "DEU"},
    };
    for (const auto& [code, language, name] : cases) {
        EXPECT_EQ(countryName(code, language), name) << code << " in " << language;
    }
    // Guards against an override lost or added unnoticed, so this number changes together with the
    // table.
    EXPECT_EQ(fenwarden::countryNameOverrides().at("ru").size(), 31u);
}

TEST(CountryNamesTest, CountryListSplitsAtCommas) {
    EXPECT_EQ(countryList("US,DE"), "United States, Germany");
    // Empty parts vanish without leaving a separator behind.
    EXPECT_EQ(countryList("US,,DE,"), "United States, Germany");
    // Parts aren't trimmed: " DE" is no known code and stays as it is, so its blank follows that
    // of the separator.
    EXPECT_EQ(countryList("US, DE"), "United States,  DE");
    EXPECT_EQ(countryList("NL"), "Netherlands");
    EXPECT_EQ(countryList(","), "");
    EXPECT_EQ(countryList(""), "");
}

TEST(CountryNamesTest, CountryMatchesByEnglishAndLocalizedName) {
    struct Case {
        const char* code;
        const char* search;
        const char* language;
        bool matches;
    };
    // A search ignores case and may match inside a name, in English or in the given language:
    // "ERMAN" finds Germany under "de". Both "сша" and "соединенные" find US, so the displayed США
    // isn't the only Russian name searched.
    const std::vector<Case> cases = {
        {"DE", "germ", "en", true},
        {"DE", "GERMANY", "en", true},
        {"DE", "deutsch", "de", true},
        {"DE", "ERMAN", "de", true},
        {"US", "сша", "ru", true},
        {"US", "соединенные", "ru", true},
        {"US", "united", "ru", true},
        {"DE", "france", "en", false},
        // The code stands in only where a locale has no name.
        {"DE", "de", "en", false},
        {"QQ", "qq", "en", true},
    };
    for (const auto& [code, search, language, matches] : cases) {
        EXPECT_EQ(countryMatches(code, search, language), matches) << code << " / " << search << " in " << language;
    }
}

TEST(RegionIsCountryTest, ComparesWithoutCaseOrDiacritics) {
    struct Case {
        const char* region;
        const char* country;
        const char* language;
        bool isCountry;
    };
    // "Curacao" matches without its cedilla, and an English name counts under another language
    // too. Macau belongs to MO and not to CN. An empty country matches nothing, not even an empty
    // region.
    const std::vector<Case> cases = {
        {"germany", "DE", "en", true},
        {"GERMANY", "DE", "de", true},
        {"Deutschland", "DE", "de", true},
        {"Curacao", "CW", "en", true},
        {"ÉTATS-UNIS", "US", "fr", true},
        {"Macau", "MO", "en", true},
        {"macau", "MO", "ru", true},
        {"Hesse", "DE", "en", false},
        {"Germany", "", "en", false},
        {"", "", "en", false},
        {"Macau", "CN", "en", false},
    };
    for (const auto& [region, country, language, isCountry] : cases) {
        EXPECT_EQ(regionIsCountry(region, country, language), isCountry) << region << " / " << country;
    }
}
