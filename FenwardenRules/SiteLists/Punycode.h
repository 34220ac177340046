#pragma once

// Punycode (RFC 3492), written out here rather than taken from an IDNA
// library because such libraries also map and validate names, which would
// change what a list entry becomes.

#include <optional>
#include <string>
#include <string_view>

namespace fenwarden::Punycode {

// Basic code points keep their case; digits are written in lower case.
// Nothing on arithmetic overflow. The work grows with the square of the
// input, so callers bound what they pass.
std::optional<std::string> encode(std::u32string_view scalars);

// Nothing for a non-ASCII character before the last "-", a character that is
// no Punycode digit, text that ends inside a number, overflow, or a result
// scalar above U+10FFFF or in the surrogate range.
std::optional<std::u32string> decode(std::string_view text);

}  // namespace fenwarden::Punycode
