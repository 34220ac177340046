#pragma once

// Small text helpers shared by the readers of raw HTTP replies. Every reader
// works on bytes as they came and never reads past its input.

#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace fenwarden::SiteProbe::detail {

inline constexpr std::string_view lineEnd = "\r\n";
inline constexpr std::string_view headEnd = "\r\n\r\n";

std::string_view trimSpacesAndTabs(std::string_view text);

// A whole text as an integer in `base` with an optional leading sign. A value
// beyond `Integer` is no number rather than a wrapped one.
template <typename Integer>
std::optional<Integer> parseSignedInteger(std::string_view text, int base) {
    static_assert(std::is_signed_v<Integer>);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    std::make_unsigned_t<Integer> magnitude = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    using Unsigned = std::make_unsigned_t<Integer>;
    const Unsigned limit = Unsigned(std::numeric_limits<Integer>::max()) + (negative ? 1 : 0);
    if (magnitude > limit) return std::nullopt;
    if (!negative) return Integer(magnitude);
    return magnitude == limit ? std::numeric_limits<Integer>::min() : Integer(-Integer(magnitude));
}

// The lines of a head split at CR LF, empty ones left out.
template <typename Visit>
void forEachHeadLine(std::string_view head, Visit&& visit) {
    while (!head.empty()) {
        auto end = head.find(lineEnd);
        auto line = head.substr(0, end);
        if (!line.empty() && !visit(line)) return;
        if (end == std::string_view::npos) return;
        head.remove_prefix(end + lineEnd.size());
    }
}

}  // namespace fenwarden::SiteProbe::detail
