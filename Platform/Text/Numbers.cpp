/*
 * Formats decimals, integers and percentages through ICU in the digits and signs of a language.
 * Each public function builds a formatter for the locale that localeOf gives and passes it to one
 * shared helper, together with plain digits made beforehand. The helper returns those digits when
 * ICU reports an error, so a caller gets text in either case.
 */
#include "Platform/Text/Numbers.h"

#include <cmath>

#include <unicode/numberformatter.h>

#include "Platform/Text/Locales.h"

namespace platform::text {

namespace {

using icu::number::LocalizedNumberFormatter;
using icu::number::NumberFormatter;
using icu::number::Precision;

// ICU's text, or the plain digits when ICU cannot format the number.
template <typename Value>
std::string formatted(const LocalizedNumberFormatter& formatter, Value value, std::string fallback) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString text;
    if constexpr (std::is_same_v<Value, double>) {
        text = formatter.formatDouble(value, status).toString(status);
    } else {
        text = formatter.formatInt(value, status).toString(status);
    }
    // One status runs through both calls, and ICU does no work once it holds a failure, so this
    // single check covers formatting and conversion.
    if (U_FAILURE(status)) return fallback;
    std::string utf8;
    text.toUTF8String(utf8);
    return utf8;
}

}  // namespace

std::string formatDecimal(double value, int minimumFractionDigits, int maximumFractionDigits,
                          std::string_view language) {
    const auto formatter = NumberFormatter::withLocale(localeOf(language))
                               .precision(Precision::minMaxFraction(minimumFractionDigits, maximumFractionDigits))
                               .roundingMode(UNUM_ROUND_HALFEVEN);
    return formatted(formatter, value, std::to_string(value));
}

std::string formatInteger(int64_t value, std::string_view language) {
    return formatted(NumberFormatter::withLocale(localeOf(language)), value, std::to_string(value));
}

std::string formatPercent(double fraction, std::string_view language) {
    // The percent unit adds the sign without changing the number; the scale multiplies by 100, so
    // 0.42 becomes 42 before it is rounded.
    const auto formatter = NumberFormatter::withLocale(localeOf(language))
                               .unit(icu::MeasureUnit::getPercent())
                               .scale(icu::number::Scale::powerOfTen(2))
                               .precision(Precision::integer());
    return formatted(formatter, fraction, std::to_string(std::lround(fraction * 100)) + "%");
}

}  // namespace platform::text
