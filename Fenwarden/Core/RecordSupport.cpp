/*
 * Writes an instant's seconds with std::to_chars, so the locale cannot change the decimal point.
 */
#include "Fenwarden/Core/RecordSupport.h"

#include <charconv>

namespace fenwarden {

std::string decimalSeconds(platform::Date date) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, date.secondsSinceReference);
    return std::string(buffer, result.ptr);
}

}  // namespace fenwarden
