/*
 * Converts between Unicode scalars and Punycode. Encoder and decoder walk the same sequence of
 * states, a code point n and a position in the text so far, and the distance between two
 * insertions is written as a variable-length base-36 number. A digit's threshold depends on the
 * bias, so both directions must call adapt with the same values after each insertion, or the
 * digits that follow would read differently.
 */
#include "FenwardenRules/SiteLists/Punycode.h"

#include <cstdint>
#include <limits>

namespace fenwarden::Punycode {

namespace {

constexpr uint32_t base = 36;
constexpr uint32_t tMin = 1;
constexpr uint32_t tMax = 26;
constexpr uint32_t skew = 38;
constexpr uint32_t damp = 700;
constexpr uint32_t initialBias = 72;
constexpr uint32_t initialN = 128;
constexpr uint32_t maxInt = std::numeric_limits<uint32_t>::max();
constexpr char delimiter = '-';

uint32_t adapt(uint32_t delta, uint32_t points, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / points;
    uint32_t k = 0;
    while (delta > ((base - tMin) * tMax) / 2) {
        delta /= base - tMin;
        k += base;
    }
    return k + (base - tMin + 1) * delta / (delta + skew);
}

uint32_t threshold(uint32_t k, uint32_t bias) {
    if (k <= bias) return tMin;
    if (k >= bias + tMax) return tMax;
    return k - bias;
}

char encodeDigit(uint32_t digit) { return char(digit < 26 ? 'a' + digit : '0' + (digit - 26)); }

// base (an invalid digit) for anything that is not a Punycode digit.
uint32_t decodeDigit(char c) {
    if (c >= '0' && c <= '9') return uint32_t(c - '0') + 26;
    if (c >= 'a' && c <= 'z') return uint32_t(c - 'a');
    if (c >= 'A' && c <= 'Z') return uint32_t(c - 'A');
    return base;
}

bool isScalarValue(uint32_t value) { return value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF); }

void appendVariableLength(std::string& output, uint32_t q, uint32_t bias) {
    for (uint32_t k = base;; k += base) {
        uint32_t t = threshold(k, bias);
        // A digit below t ends the number, so the digits before it are written as t or more.
        if (q < t) break;
        output += encodeDigit(t + (q - t) % (base - t));
        q = (q - t) / (base - t);
    }
    output += encodeDigit(q);
}

}  // namespace

std::optional<std::string> encode(std::u32string_view scalars) {
    std::string output;
    for (char32_t scalar : scalars) {
        if (scalar < 0x80) output += char(scalar);
    }
    const auto basicCount = uint32_t(output.size());
    if (basicCount > 0) output += delimiter;

    uint32_t n = initialN, delta = 0, bias = initialBias, handled = basicCount;
    while (handled < scalars.size()) {
        uint32_t next = maxInt;
        for (char32_t scalar : scalars) {
            if (scalar >= n && scalar < next) next = scalar;
        }
        // Dividing first tests for overflow before the product below is formed.
        if (next - n > (maxInt - delta) / (handled + 1)) return std::nullopt;
        // For "bücher", 5 basic characters are handled and ü is 252, so delta is (252 - 128) * 6 =
        // 744; the "b" before ü makes it 745, written "kva".
        delta += (next - n) * (handled + 1);
        n = next;
        for (char32_t scalar : scalars) {
            // Each smaller scalar is already in the output and counts as one position passed; zero
            // means delta wrapped.
            if (scalar < n && ++delta == 0) return std::nullopt;
            if (scalar != n) continue;
            appendVariableLength(output, delta, bias);
            bias = adapt(delta, handled + 1, handled == basicCount);
            delta = 0;
            ++handled;
        }
        ++delta;
        ++n;
    }
    return output;
}

std::optional<std::u32string> decode(std::string_view text) {
    size_t lastDelimiter = text.rfind(delimiter);
    size_t basicCount = lastDelimiter == std::string_view::npos ? 0 : lastDelimiter;
    std::u32string output;
    for (size_t index = 0; index < basicCount; ++index) {
        if (uint8_t(text[index]) >= 0x80) return std::nullopt;
        output += char32_t(text[index]);
    }

    uint32_t n = initialN, i = 0, bias = initialBias;
    // The delimiter is skipped only when basic characters precede it; a "-" at index 0 is read as
    // a digit and refused.
    for (size_t in = basicCount > 0 ? basicCount + 1 : 0; in < text.size();) {
        uint32_t oldI = i, weight = 1;
        for (uint32_t k = base;; k += base) {
            if (in >= text.size()) return std::nullopt;
            uint32_t digit = decodeDigit(text[in++]);
            if (digit >= base) return std::nullopt;
            if (digit > (maxInt - i) / weight) return std::nullopt;
            i += digit * weight;
            uint32_t t = threshold(k, bias);
            if (digit < t) break;
            if (weight > maxInt / (base - t)) return std::nullopt;
            weight *= base - t;
        }
        auto points = uint32_t(output.size() + 1);
        // i is at least 1 after an insertion, so oldI == 0 holds for the first number only, like
        // handled == basicCount in encode.
        bias = adapt(i - oldI, points, oldI == 0);
        if (i / points > maxInt - n) return std::nullopt;
        // The quotient is the code points passed, the remainder the position: 745 with 6 points
        // gives 128 + 124 = 252 at index 1.
        n += i / points;
        i %= points;
        if (!isScalarValue(n)) return std::nullopt;
        output.insert(output.begin() + i, char32_t(n));
        ++i;
    }
    return output;
}

}  // namespace fenwarden::Punycode
