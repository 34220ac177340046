/*
 * Decodes, checks, splits, trims and maps UTF-8 text. One strict decoder reads the scalar at the
 * front of some bytes, and a shared loop walks it over a whole text for decoding, validation,
 * scalar lists and trimming; writing goes through appendScalar. Normalization, non-ASCII
 * lower-casing, character properties and grapheme boundaries come from ICU, and where ICU fails on
 * a text the input comes back unchanged or as one piece. The functions that return string views
 * point into the caller's text, which must outlive them.
 */
#include "Platform/Text/Text.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

namespace platform::text {
namespace {

constexpr char32_t replacementCharacter = 0xFFFD;

// The defaults describe one ill-formed byte, so an empty initializer is the decoder's answer for a
// bad lead or second byte.
struct DecodedScalar {
    char32_t scalar = replacementCharacter;
    // Bytes consumed; for an ill-formed sequence, its maximal subpart (at least one byte).
    size_t length = 1;
    // Needed beside the scalar, because a real U+FFFD in the input (EF BF BD) decodes to the same
    // value as an error.
    bool wellFormed = false;
};

bool isContinuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

// Decodes the scalar at the front of bytes (not empty). Ill-formed input is
// consumed one maximal subpart at a time, the practice Unicode recommends, so
// "E1 80 41" gives U+FFFD then "A" rather than swallowing the "A".
DecodedScalar decodeFront(ByteSpan bytes) {
    const uint8_t lead = bytes[0];
    if (lead < 0x80) return {lead, 1, true};

    size_t length;
    char32_t scalar;
    // Only the second byte has a narrower range for some leads. Checking it there rejects overlong
    // forms, surrogates and values past U+10FFFF without testing the finished scalar.
    uint8_t secondLow = 0x80, secondHigh = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        scalar = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        scalar = lead & 0x0F;
        if (lead == 0xE0) secondLow = 0xA0;   // no overlong forms
        if (lead == 0xED) secondHigh = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        scalar = lead & 0x07;
        if (lead == 0xF0) secondLow = 0x90;   // no overlong forms
        if (lead == 0xF4) secondHigh = 0x8F;  // nothing above U+10FFFF
    } else {
        // Lands here for a stray continuation byte, for C0 and C1, which could only start overlong
        // forms, and for F5 and above, which would exceed U+10FFFF.
        return {};
    }

    // Consumes the lead alone, so the byte that did not fit is decoded afresh: "C3 41" gives
    // U+FFFD, then "A".
    if (bytes.size() < 2 || bytes[1] < secondLow || bytes[1] > secondHigh) return {};
    scalar = (scalar << 6) | (bytes[1] & 0x3F);
    for (size_t i = 2; i < length; ++i) {
        // The i bytes before this one formed a valid start and are replaced together: "F0 9F 98
        // 41" consumes three bytes for one U+FFFD, then reads "A".
        if (i >= bytes.size() || !isContinuation(bytes[i])) return {replacementCharacter, i, false};
        scalar = (scalar << 6) | (bytes[i] & 0x3F);
    }
    return {scalar, length, true};
}

// Calls visit with each decoded sequence and its byte offset, from front to back. The loop ends
// because a decoded length is at least one, even for ill-formed input.
template <typename Visit>
void forEachScalar(ByteSpan bytes, Visit&& visit) {
    size_t offset = 0;
    while (offset < bytes.size()) {
        DecodedScalar decoded = decodeFront(bytes.subspan(offset));
        visit(decoded, offset);
        offset += decoded.length;
    }
}

// Length in bytes of a line break starting at text[offset], or 0.
size_t lineBreakLength(std::string_view text, size_t offset) {
    // The offset must lie inside the text, since this byte is read without a check; the later ones
    // are read only after remaining allows it.
    const auto byte = uint8_t(text[offset]);
    const size_t remaining = text.size() - offset;
    // CR LF is taken as one break of two bytes; counted apart, it would leave an empty line
    // between them.
    if (byte == '\r') return remaining >= 2 && text[offset + 1] == '\n' ? 2 : 1;
    if (byte == '\n' || byte == '\v' || byte == '\f') return 1;
    if (byte == 0xC2 && remaining >= 2 && uint8_t(text[offset + 1]) == 0x85) return 2;
    if (byte == 0xE2 && remaining >= 3 && uint8_t(text[offset + 1]) == 0x80 &&
        (uint8_t(text[offset + 2]) == 0xA8 || uint8_t(text[offset + 2]) == 0xA9))
        return 3;
    return 0;
}

std::string toUTF8(const icu::UnicodeString& string) {
    std::string result;
    string.toUTF8String(result);
    return result;
}

icu::UnicodeString fromUTF8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
}

}  // namespace

std::string decodeUTF8(ByteSpan bytes) {
    std::string result;
    // Enough for well-formed input. An ill-formed byte can grow into the three bytes of U+FFFD,
    // and the string then reallocates.
    result.reserve(bytes.size());
    forEachScalar(bytes, [&](const DecodedScalar& decoded, size_t offset) {
        if (decoded.wellFormed) {
            result.append(reinterpret_cast<const char*>(bytes.data() + offset), decoded.length);
        } else {
            appendScalar(result, replacementCharacter);
        }
    });
    return result;
}

std::string decodeLatin1(ByteSpan bytes) {
    std::string result;
    result.reserve(bytes.size());
    // Bytes from 0x80 up become two: E9 is written as C3 A9.
    for (uint8_t byte : bytes) appendScalar(result, byte);
    return result;
}

bool isValidUTF8(std::string_view text) {
    bool valid = true;
    forEachScalar(asBytes(text), [&](const DecodedScalar& decoded, size_t) { valid = valid && decoded.wellFormed; });
    return valid;
}

std::u32string toScalars(std::string_view utf8) {
    std::u32string scalars;
    scalars.reserve(utf8.size());
    forEachScalar(asBytes(utf8), [&](const DecodedScalar& decoded, size_t) { scalars.push_back(decoded.scalar); });
    return scalars;
}

std::string fromScalars(std::u32string_view scalars) {
    std::string result;
    result.reserve(scalars.size());
    for (char32_t scalar : scalars) appendScalar(result, scalar);
    return result;
}

void appendScalar(std::string& utf8, char32_t scalar) {
    // Surrogates and values past U+10FFFF have no UTF-8 form; replacing them first keeps what is
    // appended well-formed.
    if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) scalar = replacementCharacter;
    if (scalar < 0x80) {
        utf8.push_back(char(scalar));
    } else if (scalar < 0x800) {
        utf8.push_back(char(0xC0 | (scalar >> 6)));
        utf8.push_back(char(0x80 | (scalar & 0x3F)));
    } else if (scalar < 0x10000) {
        // U+20AC goes through here: its top four bits give E2, the middle six 82 and the low six
        // AC.
        utf8.push_back(char(0xE0 | (scalar >> 12)));
        utf8.push_back(char(0x80 | ((scalar >> 6) & 0x3F)));
        utf8.push_back(char(0x80 | (scalar & 0x3F)));
    } else {
        utf8.push_back(char(0xF0 | (scalar >> 18)));
        utf8.push_back(char(0x80 | ((scalar >> 12) & 0x3F)));
        utf8.push_back(char(0x80 | ((scalar >> 6) & 0x3F)));
        utf8.push_back(char(0x80 | (scalar & 0x3F)));
    }
}

std::vector<std::string_view> splitNonEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (!text.empty()) {
        const auto end = text.find(separator);
        // A separator at the front means an empty part, which is skipped. With no separator left,
        // end is npos and substr takes the whole rest.
        if (end != 0) parts.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return parts;
}

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t lineStart = 0;
    size_t offset = 0;
    while (offset < text.size()) {
        size_t breakLength = lineBreakLength(text, offset);
        if (breakLength == 0) {
            ++offset;
            continue;
        }
        lines.push_back(text.substr(lineStart, offset - lineStart));
        offset += breakLength;
        lineStart = offset;
    }
    // Adds the last line when no break ends it. After a final break lineStart equals the size, so
    // "a\n" gives one line, while "a\n\n" gives "a" and an empty one.
    if (lineStart < text.size()) lines.push_back(text.substr(lineStart));
    return lines;
}

std::string_view trimWhitespace(std::string_view text) {
    // The size stands for "nothing found yet". If the text is empty or all white space, start
    // stays there, end stays 0, and the result is empty.
    size_t start = text.size();
    size_t end = 0;
    forEachScalar(asBytes(text), [&](const DecodedScalar& decoded, size_t offset) {
        // Ill-formed bytes count as content, so trimming stops at them. Each later non-space moves
        // end forward, which keeps white space inside the text.
        if (decoded.wellFormed && isWhiteSpace(decoded.scalar)) return;
        if (start == text.size()) start = offset;
        end = offset + decoded.length;
    });
    return start < end ? text.substr(start, end - start) : std::string_view();
}

std::string nfc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(text);
    icu::UnicodeString normalized = normalizer->normalize(fromUTF8(text), status);
    return U_SUCCESS(status) ? toUTF8(normalized) : std::string(text);
}

std::string lowercased(std::string_view text) {
    // Wire readers lower-case mostly ASCII names on hot paths; ASCII maps the same in every mapping.
    bool ascii = true;
    for (char c : text) ascii = ascii && uint8_t(c) < 0x80;
    if (ascii) {
        std::string lower(text);
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        return lower;
    }
    icu::UnicodeString source = fromUTF8(text);
    // Full mappings may grow the text (U+0130 becomes two code units); retry with the size ICU asks for.
    std::u16string lower(size_t(source.length()) + 8, u'\0');
    // On overflow ICU reports the full length it needs, so the second attempt has room; eight
    // spare units make the first enough for most texts.
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t length = u_strToLower(reinterpret_cast<UChar*>(lower.data()), int32_t(lower.size()),
                                      source.getBuffer(), source.length(), "", &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            lower.resize(size_t(length));
            continue;
        }
        if (U_FAILURE(status)) return std::string(text);
        lower.resize(size_t(length));
        return toUTF8(icu::UnicodeString(reinterpret_cast<const UChar*>(lower.data()), int32_t(lower.size())));
    }
    return std::string(text);
}

bool isWhiteSpace(char32_t scalar) { return u_hasBinaryProperty(UChar32(scalar), UCHAR_WHITE_SPACE); }
bool isAlphabetic(char32_t scalar) { return u_hasBinaryProperty(UChar32(scalar), UCHAR_ALPHABETIC); }
bool isNumeric(char32_t scalar) {
    const int8_t type = u_charType(UChar32(scalar));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}
bool isFormat(char32_t scalar) { return u_charType(UChar32(scalar)) == U_FORMAT_CHAR; }
bool isSpaceSeparator(char32_t scalar) { return u_charType(UChar32(scalar)) == U_SPACE_SEPARATOR; }

std::vector<std::string_view> graphemes(std::string_view text) {
    std::vector<std::string_view> clusters;
    if (text.empty()) return clusters;

    UErrorCode status = U_ZERO_ERROR;
    // Building a break iterator loads rule data; keep one per thread.
    thread_local std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (!iterator) return {text};

    // Iterating over UTF-8 directly keeps boundaries as byte offsets into text.
    UText* utext = utext_openUTF8(nullptr, text.data(), int64_t(text.size()), &status);
    if (U_FAILURE(status)) return {text};
    // The iterator outlives this call and its text, so it must be given the new text before it is
    // moved.
    iterator->setText(utext, status);
    if (U_SUCCESS(status)) {
        int32_t start = iterator->first();
        // Neighbouring boundaries enclose one cluster, so the views join up without gaps and
        // together cover the text.
        for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE; start = end, end = iterator->next()) {
            clusters.push_back(text.substr(size_t(start), size_t(end - start)));
        }
    } else {
        clusters.push_back(text);
    }
    utext_close(utext);
    return clusters;
}

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return uint8_t(c) < 0x80; });
}

std::string asciiLowercased(std::string_view text) {
    std::string lower(text);
    // Bytes of multi-byte sequences lie outside A to Z, so UTF-8 passes through intact and the
    // length stays the same.
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return lower;
}

}  // namespace platform::text
