#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include "FilterExtension/Records/TrafficReport.h"

namespace fenwarden {

namespace {

constexpr int64_t mostDays = 30;
constexpr int64_t mostMonths = 12;
constexpr size_t monthNameLength = 7;  // "2024-05"
constexpr size_t dayNameLength = 10;   // "2024-05-17"

bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }

// ASCII digits with an optional leading "+" or "-" and nothing else, within
// the 64-bit signed range.
std::optional<int64_t> decimalInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !std::all_of(text.begin(), text.end(), isASCIIDigit)) return std::nullopt;
    uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    constexpr uint64_t largest = std::numeric_limits<int64_t>::max();
    if (!negative) {
        if (magnitude > largest) return std::nullopt;
        return int64_t(magnitude);
    }
    if (magnitude > largest + 1) return std::nullopt;
    // Negating in unsigned arithmetic keeps the lowest value in range.
    return int64_t(0 - magnitude);
}

// A text of ASCII digits and "-" only, with the length of a day or month name.
std::optional<TrafficReport::Span> namedSpan(std::string_view text) {
    bool nameCharacters = std::all_of(text.begin(), text.end(), [](char c) { return isASCIIDigit(c) || c == '-'; });
    if (!nameCharacters) return std::nullopt;
    if (text.size() == monthNameLength) return TrafficReport::Span::month(std::string(text));
    if (text.size() == dayNameLength) return TrafficReport::Span::day(std::string(text));
    return std::nullopt;
}

}  // namespace

std::optional<TrafficReport::Span> TrafficReport::Span::parse(std::string_view text) {
    // A count of days comes first, so seven digits are a count, not a month.
    if (auto count = decimalInteger(text); count && *count > 0) return days(std::min(*count, mostDays));
    if (text.size() > 1 && text.back() == 'm') {
        auto count = decimalInteger(text.substr(0, text.size() - 1));
        if (count && *count >= 1) return months(std::min(*count, mostMonths));
    }
    return namedSpan(text);
}

std::string TrafficReport::Span::key() const {
    switch (kind) {
        case Kind::days:
            return std::to_string(count);
        case Kind::months:
            return std::to_string(count) + "m";
        case Kind::day:
        case Kind::month:
            return name;
    }
    return name;
}

}  // namespace fenwarden
