/*
 * Compares and searches UTF-8 texts by a language's rules through ICU. A `Collation` makes its
 * collator once and uses it for each `compare`; without a collator, or when ICU reports a failure,
 * the order of the bytes decides. `containsIgnoringCase` uses no collator: it lower-cases both
 * texts and looks for one in the other.
 */
#include "Platform/Text/Collation.h"

#include <string>

#include <unicode/coll.h>
#include <unicode/unistr.h>

#include "Platform/Text/Locales.h"

namespace platform::text {

struct Collation::Collator {
    std::unique_ptr<icu::Collator> icu;
};

namespace {

std::unique_ptr<icu::Collator> makeCollator(std::string_view language) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(localeOf(language), status));
    if (U_FAILURE(status) || !collator) {
        // ICU functions do nothing when handed a status that already holds a failure, so it is
        // reset before the second attempt.
        status = U_ZERO_ERROR;
        collator.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) return nullptr;
    }
    // Secondary strength compares letters and accents but not case: "a" equals "A" and differs
    // from "á".
    collator->setStrength(icu::Collator::SECONDARY);
    collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    return collator;
}

std::string lowercasedIn(std::string_view text, const icu::Locale& locale) {
    icu::UnicodeString unicode = unicodeOf(text);
    unicode.toLower(locale);
    return utf8Of(unicode);
}

}  // namespace

Collation::Collation(std::string_view language) : collator(std::make_unique<Collator>(Collator{makeCollator(language)})) {}
Collation::~Collation() = default;
Collation::Collation(Collation&&) noexcept = default;
Collation& Collation::operator=(Collation&&) noexcept = default;

int Collation::compare(std::string_view a, std::string_view b) const {
    if (!collator->icu) return a.compare(b);
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult result = collator->icu->compareUTF8(
        icu::StringPiece(a.data(), int32_t(a.size())), icu::StringPiece(b.data(), int32_t(b.size())), status);
    if (U_FAILURE(status)) return a.compare(b);
    return int(result);
}

bool containsIgnoringCase(std::string_view text, std::string_view search, std::string_view language) {
    if (search.empty()) return true;
    const icu::Locale locale = localeOf(language);
    // Both sides use the same locale, since case rules differ: Turkish lower-cases "I" to "ı", not
    // "i".
    return lowercasedIn(text, locale).find(lowercasedIn(search, locale)) != std::string::npos;
}

}  // namespace platform::text
