/*
 * Searching, splitting, trimming and strict number and name reading for the wire readers. The text
 * helpers that return views do not copy, so their results point into the caller's text and live
 * only as long as it does. Input that does not fit a rule gives an empty optional, not a partial
 * value.
 */
#include "FenwardenRules/Wire/WireText.h"

#include <algorithm>
#include <limits>

#include "Platform/Text/Text.h"

namespace fenwarden::wire {

std::optional<size_t> find(ByteSpan data, std::string_view pattern, size_t from) {
    if (from > data.size()) return std::nullopt;
    const std::string_view haystack = platform::asText(data);
    const size_t position = haystack.find(pattern, from);
    if (position == std::string_view::npos) return std::nullopt;
    return position;
}

bool hasExactLineEnds(ByteSpan head) {
    for (size_t i = 0; i < head.size(); ++i) {
        if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) return false;
        // A CR at the very end passes, since its LF may be in the bytes still to come.
        if (head[i] == '\r' && i + 1 < head.size() && head[i + 1] != '\n') return false;
    }
    return true;
}

std::string_view trimSpacesAndTabs(std::string_view text) {
    const size_t start = text.find_first_not_of(" \t");
    // Nothing but blanks: without this return, the positions below would both be npos.
    if (start == std::string_view::npos) return {};
    const size_t end = text.find_last_not_of(" \t");
    return text.substr(start, end - start + 1);
}

// The separator must not be empty, or start would not advance. "a", CR LF, CR LF, "b" split at CR
// LF gives "a", "" and "b".
std::vector<std::string_view> splitKeepingEmpty(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (size_t found = text.find(separator); found != std::string_view::npos;
         found = text.find(separator, start)) {
        pieces.push_back(text.substr(start, found - start));
        start = found + separator.size();
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        size_t found = text.find(separator, start);
        // The last piece ends at the text's end; start then becomes size + 1, which ends the loop.
        if (found == std::string_view::npos) found = text.size();
        if (found > start) pieces.push_back(text.substr(start, found - start));
        start = found + 1;
    }
    return pieces;
}

bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }
bool isASCIIHexDigit(char c) { return isASCIIDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isASCIIUpper(char c) { return c >= 'A' && c <= 'Z'; }

std::optional<int64_t> decimalInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    constexpr int64_t limit = std::numeric_limits<int64_t>::max();
    for (char c : text) {
        if (!isASCIIDigit(c)) return std::nullopt;
        const int digit = c - '0';
        // Tests before multiplying, so value never overflows. At 922337203685477580 a 7 still fits
        // and reaches the limit, while an 8 is refused.
        if (value > (limit - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    // The magnitude is at most the largest int64_t, so negating it cannot overflow.
    return negative ? -value : value;
}

std::optional<std::string> portText(std::string_view text) {
    const auto value = decimalInteger(text);
    if (!value || *value < 1 || *value > 65535) return std::nullopt;
    // "+080" is written back as "80", so one port has one spelling.
    return std::to_string(*value);
}

std::optional<std::string> acceptedServerName(std::string_view name) {
    constexpr size_t longestName = 253;
    if (name.empty() || name.size() > longestName) return std::nullopt;
    const bool allowed = std::all_of(name.begin(), name.end(), [](char c) {
        // The colon is let through so that IPv6 addresses pass.
        return isASCIIDigit(c) || (c >= 'a' && c <= 'z') || isASCIIUpper(c) || c == '-' || c == '.' || c == ':' ||
               c == '_';
    });
    if (!allowed) return std::nullopt;
    return platform::text::asciiLowercased(name);
}

}  // namespace fenwarden::wire
