#pragma once

// Numbers as the people of a language write them: their digits, grouping
// and decimal sign.

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::text {

// `value` with at least `minimumFractionDigits` and at most
// `maximumFractionDigits` digits after the decimal sign, rounded half to even.
std::string formatDecimal(double value, int minimumFractionDigits, int maximumFractionDigits,
                          std::string_view language);
std::string formatInteger(int64_t value, std::string_view language);
// A fraction (0.42) as a whole percentage ("42%", "42 %" in French).
std::string formatPercent(double fraction, std::string_view language);

}  // namespace platform::text
