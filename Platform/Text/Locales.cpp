/*
 * Converts language names and texts between the program's UTF-8 strings and ICU's types, and lists
 * ICU's territory codes.
 */
#include "Platform/Text/Locales.h"

#include <algorithm>
#include <string>

#include <unicode/uenum.h>
#include <unicode/uregion.h>

namespace platform::text {

icu::Locale localeOf(std::string_view language) {
    std::string tag(language);
    // Language tags are joined by hyphens, so "pt_BR" becomes "pt-BR" before ICU reads it.
    std::replace(tag.begin(), tag.end(), '_', '-');
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(tag, status);
    // An unusable tag gives the root locale, so callers always get one to work with.
    if (U_FAILURE(status) || locale.isBogus()) return icu::Locale::getRoot();
    return locale;
}

icu::UnicodeString unicodeOf(std::string_view utf8) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), int32_t(utf8.size())));
}

std::string utf8Of(const icu::UnicodeString& text) {
    std::string converted;
    text.toUTF8String(converted);
    return converted;
}

std::vector<std::string> territoryCodes() {
    std::vector<std::string> codes;
    UErrorCode status = U_ZERO_ERROR;
    UEnumeration* regions = uregion_getAvailable(URGN_TERRITORY, &status);
    if (U_FAILURE(status)) return codes;
    while (const char* code = uenum_next(regions, nullptr, &status)) {
        if (U_FAILURE(status)) break;
        // Copied at once, because the enumeration owns the string and may reuse it at the next
        // step.
        codes.emplace_back(code);
    }
    uenum_close(regions);
    return codes;
}

}  // namespace platform::text
