/*
 * Names a country by trying the override table first, then ICU's locale data, then the code
 * itself. Searches build on these names and lower-case both sides by the language's rules; region
 * comparison instead folds case and diacritics alike for every language. Text is UTF-8 throughout
 * and becomes UTF-16 only around ICU calls.
 */
#include "Fenwarden/Core/CountryNames.h"

#include <algorithm>
#include <array>
#include <optional>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uloc.h>
#include <unicode/unistr.h>

namespace fenwarden {

namespace {

std::string toUTF8(const icu::UnicodeString& text) {
    std::string utf8;
    text.toUTF8String(utf8);
    return utf8;
}

icu::UnicodeString fromUTF8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
}

// The ICU locale of a language identifier in either spelling ("pt-BR",
// "pt_BR"); nothing for an identifier that is no language tag.
std::optional<icu::Locale> localeOf(std::string_view language) {
    std::string tag(language);
    // Language tags separate their parts by hyphens, so "pt_BR" has to become "pt-BR" before ICU
    // parses it.
    std::replace(tag.begin(), tag.end(), '_', '-');
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(tag, status);
    if (U_FAILURE(status) || locale.isBogus()) return std::nullopt;
    return locale;
}

// Takes ASCII letters in either case; a numeric region such as "419" is refused.
bool isRegionCode(std::string_view code) {
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    return code.size() == 2 && letter(code[0]) && letter(code[1]);
}

// The locale's own name of a region. ICU answers with the code when it has
// no name, and with the process's default locale when it has no data for the
// language: neither counts, so the answer never depends on the environment.
std::optional<std::string> localeCountryName(std::string_view code, std::string_view language) {
    if (!isRegionCode(code)) return std::nullopt;
    auto locale = localeOf(language);
    if (!locale) return std::nullopt;
    // ICU reads the region out of a locale identifier, so "US" is passed as "_US", a locale with
    // an empty language.
    const std::string region = std::string(1, '_').append(code);
    std::array<UChar, 256> name{};
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length =
        uloc_getDisplayCountry(region.c_str(), locale->getName(), name.data(), int32_t(name.size()), &status);
    // A name too long for the buffer arrives as a failure and counts as no name. Only the fallback
    // to the default locale is refused; falling back from a regional locale to its language is a
    // different status and passes.
    if (U_FAILURE(status) || status == U_USING_DEFAULT_WARNING || length <= 0) return std::nullopt;
    std::string found = toUTF8(icu::UnicodeString(name.data(), std::min(length, int32_t(name.size()))));
    if (found == code) return std::nullopt;
    return found;
}

void addOnce(std::vector<std::string>& names, std::string name) {
    // Keeps the order of first insertion, so the shown name stays ahead of the others.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
}

std::string lowercasedIn(std::string_view text, const icu::Locale& locale) {
    icu::UnicodeString unicode = fromUTF8(text);
    // The locale matters: Turkish lowers "I" to a dotless "ı", where most languages give "i".
    unicode.toLower(locale);
    return toUTF8(unicode);
}

// Letter case and diacritics folded away, the same in every locale.
icu::UnicodeString folded(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* decomposition = icu::Normalizer2::getNFDInstance(status);
    icu::UnicodeString decomposed = fromUTF8(text);
    // Decomposition splits "é" into "e" and a combining accent, which the loop can then drop.
    // Without a normalizer the text stays as it came, and precomposed letters keep their accents.
    if (U_SUCCESS(status)) decomposed = decomposition->normalize(decomposed, status);
    icu::UnicodeString bare;
    for (int32_t index = 0; index < decomposed.length();) {
        const UChar32 scalar = decomposed.char32At(index);
        if ((U_GET_GC_MASK(scalar) & U_GC_M_MASK) == 0) bare.append(scalar);
        // Steps by one unit, or by two for a character stored as a surrogate pair, so that the
        // next read starts on a whole character.
        index += U16_LENGTH(scalar);
    }
    // Dropping marks also merges letters that decompose: Russian "й" becomes "и", so the two
    // compare equal.
    return bare.foldCase(U_FOLD_CASE_DEFAULT);
}

}  // namespace

const std::map<std::string, CountryNameTable, std::less<>>& countryNameOverrides() {
    // Allocated once and never freed, so references to it stay valid even while other statics are
    // destroyed at exit.
    static const auto* const table = new std::map<std::string, CountryNameTable, std::less<>>{
        {"ru",
         {
             {"US", "США"},
             {"ZA", "ЮАР"},
             {"CF", "ЦАР"},
             {"KR", "Южная Корея"},
             {"CN", "Китай"},
             {"CD", "ДР Конго"},
             {"CG", "Республика Конго"},
             {"MM", "Мьянма"},
             {"PS", "Палестина"},
             {"GS", "Южная Георгия"},
             {"SC", "Сейшелы"},
             {"BM", "Бермуды"},
             {"VG", "Британские Виргинские острова"},
             {"VI", "Американские Виргинские острова"},
             {"MP", "Северные Марианские острова"},
             {"UM", "Внешние малые острова США"},
             {"HM", "Острова Херд и Макдональд"},
             {"FK", "Фолклендские острова"},
             {"MH", "Маршалловы Острова"},
             {"SB", "Соломоновы Острова"},
             {"AX", "Аландские острова"},
             {"BV", "Остров Буве"},
             {"CC", "Кокосовые острова"},
             {"CK", "Острова Кука"},
             {"CX", "Остров Рождества"},
             {"FO", "Фарерские острова"},
             {"IM", "Остров Мэн"},
             {"KY", "Каймановы острова"},
             {"NF", "Остров Норфолк"},
             {"PN", "Острова Питкэрн"},
             {"SH", "Остров Святой Елены"},
         }},
    };
    return *table;
}

const std::map<std::string, std::vector<std::string>, std::less<>>& countryAliases() {
    static const auto* const table =
        new std::map<std::string, std::vector<std::string>, std::less<>>{{"MO", {"Macau"}}};
    return *table;
}

std::string countryName(std::string_view code, std::string_view language) {
    const auto& overrides = countryNameOverrides();
    // The first two characters select the table: "ru-RU" finds "ru". A code missing from that
    // table goes on to the locale's name.
    if (auto table = overrides.find(language.substr(0, 2)); table != overrides.end()) {
        if (auto name = table->second.find(code); name != table->second.end()) return name->second;
    }
    return localeCountryName(code, language).value_or(std::string(code));
}

std::string countryList(std::string_view codes) {
    const std::string language = appLanguage();
    std::vector<std::string> names;
    size_t start = 0;
    // For "US,,DE" the parts are 0–2, the empty 3–3, which is skipped, and 4–6; start then becomes
    // 7, beyond the size of 6, and the loop ends. An empty text makes one pass and adds nothing.
    while (start <= codes.size()) {
        size_t end = std::min(codes.find(',', start), codes.size());
        if (end > start) names.push_back(countryName(codes.substr(start, end - start), language));
        start = end + 1;
    }
    return joinWithListSeparator(names);
}

// For "US" in English all three lookups agree and one name remains; in Russian the override "США"
// comes first, followed by the locale's and the English name where they differ.
std::vector<std::string> countrySearchNames(std::string_view code, std::string_view language) {
    std::vector<std::string> names;
    addOnce(names, countryName(code, language));
    addOnce(names, localeCountryName(code, language).value_or(std::string(code)));
    addOnce(names, localeCountryName(code, "en").value_or(std::string(code)));
    return names;
}

struct LocalizedSearch::State {
    icu::Locale locale;
    std::string wanted;
};

LocalizedSearch::LocalizedSearch(std::string_view search, std::string_view language) {
    // An identifier that is no language tag falls back to the root locale, whose case rules belong
    // to no particular language.
    icu::Locale locale = localeOf(language).value_or(icu::Locale::getRoot());
    std::string wanted = lowercasedIn(search, locale);
    // The search is lowered once here and shared by copies of the object; `foundIn` lowers only
    // the text it is given. The locale may be moved away only after the lowering above has used
    // it.
    state = std::make_shared<const State>(State{std::move(locale), std::move(wanted)});
}

bool LocalizedSearch::foundIn(std::string_view text) const {
    // A byte search is enough: in valid UTF-8 a match can't begin in the middle of a character.
    return state->wanted.empty() || lowercasedIn(text, state->locale).find(state->wanted) != std::string::npos;
}

bool countryMatches(std::string_view code, std::string_view search, std::string_view language) {
    const LocalizedSearch wanted(search, language);
    for (const auto& name : countrySearchNames(code, language)) {
        if (wanted.foundIn(name)) return true;
    }
    return false;
}

bool regionIsCountry(std::string_view region, std::string_view country, std::string_view language) {
    // An empty code would stand for itself as an empty name, which an empty region text would then
    // equal.
    if (country.empty()) return false;
    std::vector<std::string> candidates = countrySearchNames(country, language);
    if (auto aliases = countryAliases().find(country); aliases != countryAliases().end()) {
        candidates.insert(candidates.end(), aliases->second.begin(), aliases->second.end());
    }
    const icu::UnicodeString wanted = folded(region);
    // Compares whole texts, where `countryMatches` accepts a part: "Macau" names "MO", but a
    // longer text containing it doesn't.
    return std::any_of(candidates.begin(), candidates.end(),
                       [&](const std::string& candidate) { return folded(candidate) == wanted; });
}

}  // namespace fenwarden
