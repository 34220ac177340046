#include "Fenwarden/ExternalIP/ProviderName.h"

#include <array>
#include <memory>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "Fenwarden/Core/Texts.h"
#include "Platform/Support/Fatal.h"

namespace fenwarden {

namespace {

// In ICU's units of match work (about ten thousand steps each), so a text
// that makes a pattern backtrack for long is given up on alike everywhere.
constexpr int32_t matchTimeLimit = 200;

const char* const asNumberAtStart = R"(^AS\d+\s+)";
const char* const legalFormAtStart = R"(^(?:PJSC|OJSC|CJSC|JSC|PAO|OAO|ZAO|AO|OOO|LLC|ПАО|ОАО|ЗАО|АО|ООО)\s+)";
const char* const legalFormAtEnd =
    R"(,?\s+(?:LLC|L\.L\.C\.|Inc\.?|INC\.?|Ltd\.?|LTD\.?|Limited|GmbH|AG|S\.?R\.?L\.?|S\.?A\.?|B\.?V\.?|N\.?V\.?|)"
    R"(PJSC|OJSC|CJSC|JSC|PAO|OAO|ZAO|AO|OOO|LLP|PLC|Corp\.?|Corporation|Co\.?|SAS|SARL|S\.p\.A\.|Pty|s\.r\.o\.|)"
    R"(Sp\. z o\.o\.|Oy|AB|ApS|ПАО|ОАО|ЗАО|АО|ООО)$)";

// Compiled once; a compiled pattern is immutable and serves every thread.
const icu::RegexPattern& compiled(const char* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    auto* result = icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, status);
    if (U_FAILURE(status)) platform::detail::fatalError("a provider-name pattern does not compile");
    return *result;
}

const std::array<const icu::RegexPattern*, 3>& patterns() {
    static const std::array<const icu::RegexPattern*, 3> all = {
        &compiled(asNumberAtStart), &compiled(legalFormAtStart), &compiled(legalFormAtEnd)};
    return all;
}

// The text with every match removed; the text as it is when matching fails
// or runs out of time.
icu::UnicodeString removingMatches(const icu::RegexPattern& pattern, const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
    if (U_FAILURE(status)) return text;
    matcher->setTimeLimit(matchTimeLimit, status);
    icu::UnicodeString kept;
    int32_t copiedTo = 0;
    // replaceAll would swallow a time-out and answer a half-done text.
    while (U_SUCCESS(status) && matcher->find(status)) {
        const int32_t start = matcher->start(status);
        const int32_t end = matcher->end(status);
        if (U_FAILURE(status)) break;
        kept.append(text, copiedTo, start - copiedTo);
        copiedTo = end;
    }
    if (U_FAILURE(status)) return text;
    kept.append(text, copiedTo, text.length() - copiedTo);
    return kept;
}

bool isSpaceOrComma(UChar unit) { return unit == u' ' || unit == u','; }

icu::UnicodeString trimmingSpacesAndCommas(const icu::UnicodeString& text) {
    int32_t start = 0;
    int32_t end = text.length();
    while (start < end && isSpaceOrComma(text[start])) ++start;
    while (end > start && isSpaceOrComma(text[end - 1])) --end;
    return icu::UnicodeString(text, start, end - start);
}

}  // namespace

std::string shortProviderName(std::string_view organization) {
    const std::string_view trimmed = trimSpacesAndTabs(organization);
    const auto& [asNumber, formAtStart, formAtEnd] = patterns();
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), int32_t(trimmed.size())));
    text = removingMatches(*asNumber, text);
    text = removingMatches(*formAtStart, text);
    for (;;) {
        icu::UnicodeString shorter = removingMatches(*formAtEnd, text);
        if (shorter == text) break;
        text = std::move(shorter);
    }
    text = trimmingSpacesAndCommas(text);
    if (text.isEmpty()) return std::string(trimmed);
    std::string result;
    text.toUTF8String(result);
    return result;
}

}  // namespace fenwarden
