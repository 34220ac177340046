/*
 * Turns typed text into a host name by cutting away what surrounds the host, then testing what is
 * left label by label and character by character. Nothing is repaired: one failed test refuses the
 * whole text.
 */
#include "Fenwarden/ExternalIPPage/SiteAddress.h"

#include <algorithm>
#include <vector>

#include "Platform/Text/Text.h"

namespace fenwarden {

namespace {

// The longest label of a host name, in user-perceived characters.
constexpr size_t longestLabel = 63;

// A user-perceived character is judged by its first code point, so a letter
// with combining accents counts as the letter.
char32_t firstScalar(std::string_view character) {
    const std::u32string scalars = platform::text::toScalars(character);
    // The zero for an empty piece is neither a letter nor a number.
    return scalars.empty() ? U'\0' : scalars.front();
}

bool isLetter(std::string_view character) { return platform::text::isAlphabetic(firstScalar(character)); }

bool isHostCharacter(std::string_view character) {
    if (character == "-" || character == ".") return true;
    const char32_t first = firstScalar(character);
    return platform::text::isAlphabetic(first) || platform::text::isNumeric(first);
}

// Empty pieces are kept, so "a..b" gives three labels and "example.com." ends in an empty one;
// both are refused later. There is at least one piece.
std::vector<std::string_view> labels(std::string_view host) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
        const size_t dot = host.find('.', start);
        pieces.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return pieces;
        start = dot + 1;
    }
}

}  // namespace

std::optional<std::string> siteAddress(std::string_view from) {
    const std::string lowered = platform::text::lowercased(platform::text::trimWhitespace(from));
    std::string_view host = lowered;
    if (const size_t scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
    host = host.substr(0, host.find_first_of("/?#:"));

    const auto pieces = labels(host);
    if (pieces.size() < 2) return std::nullopt;
    for (const std::string_view piece : pieces) {
        if (piece.empty() || platform::text::graphemes(piece).size() > longestLabel) return std::nullopt;
    }
    const auto characters = platform::text::graphemes(host);
    if (!std::all_of(characters.begin(), characters.end(), isHostCharacter)) return std::nullopt;
    const auto last = platform::text::graphemes(pieces.back());
    if (!std::all_of(last.begin(), last.end(), isLetter)) return std::nullopt;
    return std::string(host);
}

}  // namespace fenwarden
