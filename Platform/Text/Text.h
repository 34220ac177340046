#pragma once

// Unicode text helpers over UTF-8 std::string, backed by ICU.

#include <string>
#include <string_view>
#include <vector>

#include "Platform/Data/Bytes.h"

namespace platform::text {

// Decodes UTF-8, replacing every ill-formed sequence by U+FFFD, so the result
// is always well-formed UTF-8.
std::string decodeUTF8(ByteSpan bytes);
// Each byte is one code point (ISO Latin 1), as UTF-8.
std::string decodeLatin1(ByteSpan bytes);
bool isValidUTF8(std::string_view text);

// Code points of well-formed UTF-8 (ill-formed sequences read as U+FFFD).
std::u32string toScalars(std::string_view utf8);
std::string fromScalars(std::u32string_view scalars);
void appendScalar(std::string& utf8, char32_t scalar);

// Splits on LF, CR, CR LF, VT, FF, U+0085, U+2028 and U+2029. A final line
// break does not start an extra empty line; an empty text has no lines.
std::vector<std::string_view> splitLines(std::string_view text);

// The non-empty parts of `text` between `separator`s ("a::b:" gives a, b).
std::vector<std::string_view> splitNonEmpty(std::string_view text, char separator);

// Removes leading and trailing code points with the White_Space property.
std::string_view trimWhitespace(std::string_view text);

// Canonical composition (NFC) and the default full lower-case mapping.
std::string nfc(std::string_view text);
std::string lowercased(std::string_view text);

// Whether every byte is ASCII (below 0x80).
bool isASCII(std::string_view text);
// The text with A to Z lowered and every other byte kept.
std::string asciiLowercased(std::string_view text);

// Unicode properties of one code point.
bool isWhiteSpace(char32_t scalar);
bool isAlphabetic(char32_t scalar);
bool isNumeric(char32_t scalar);         // general categories Nd, Nl, No
bool isFormat(char32_t scalar);          // general category Cf
bool isSpaceSeparator(char32_t scalar);  // general category Zs

// The text split into user-perceived characters (extended grapheme clusters).
std::vector<std::string_view> graphemes(std::string_view text);

}  // namespace platform::text
