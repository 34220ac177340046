#pragma once

// Country names as the application shows them: the short names in common
// use, in the user's language, and how searches and region texts are
// compared with them. Codes are two-letter upper-case country codes; a code
// that no table or locale knows stands for itself.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Fenwarden/Core/Texts.h"

namespace fenwarden {

using CountryNameTable = std::map<std::string, std::string, std::less<>>;

// Per two-letter language code, the names that replace the locale's long
// official ones.
const std::map<std::string, CountryNameTable, std::less<>>& countryNameOverrides();

// Further names of a country that region texts use for it.
const std::map<std::string, std::vector<std::string>, std::less<>>& countryAliases();

// The short name of `code` in `language` (a language identifier such as
// "ru-RU" or "de"), else the locale's name, else the code itself.
std::string countryName(std::string_view code, std::string_view language);

// A text of codes joined by "," (as rotations are stored) as the names of
// the countries in the application's language, joined for reading. Empty
// parts are dropped; the others are taken as written, spaces included.
std::string countryList(std::string_view codes);

// The names a search may find the country by, each once: the shown name, the
// locale's name, the English name (a locale without a name gives the code).
std::vector<std::string> countrySearchNames(std::string_view code, std::string_view language = appLanguage());

// A search for a text inside others, ignoring letter case by the rules of
// a language. Made once per search, it answers for many texts.
class LocalizedSearch {
public:
    explicit LocalizedSearch(std::string_view search, std::string_view language = appLanguage());
    // Whether `text` contains the search; always for an empty search.
    bool foundIn(std::string_view text) const;

private:
    struct State;
    std::shared_ptr<const State> state;
};

// Whether one of the search names contains `search`, ignoring letter case by
// the rules of the language.
bool countryMatches(std::string_view code, std::string_view search, std::string_view language = appLanguage());

// Whether a region text only names the country itself (in the language, in
// English or by an alias), ignoring letter case and diacritics. Never for an
// empty code.
bool regionIsCountry(std::string_view region, std::string_view country, std::string_view language);

}  // namespace fenwarden
