/*
 * Checks the UTF-8 and Unicode helpers against tables that pair an input with its exact result,
 * and prints the input when a row fails. Byte inputs are written in hex, which lets a row hold
 * ill-formed UTF-8. The tests share no state, so each can run alone and in any order.
 */
#include "Platform/Text/Text.h"

#include <gtest/gtest.h>

using namespace platform;
using namespace platform::text;

namespace {
// Dereferences the result unchecked, so rows must hold well-formed hex; the empty string has to
// give empty bytes, not a failure.
Bytes hex(std::string_view text) { return *fromHex(text); }
}  // namespace

TEST(Text, DecodingReplacesEachMaximalIllFormedSubpart) {
    // In the Unicode row, F1 80 80, E1 80 and C2 each lack their last byte and give one U+FFFD
    // apiece; the lone 80 after b gives one, and 80 BF after c gives two. E0 80 80 gives three
    // because 80 may not follow E0, so no two of its bytes form a subpart.
    const std::pair<const char*, const char*> cases[] = {
        {"e282ac", "€"},
        {"f09f9880", "😀"},
        // The example of the Unicode standard: "F1 80 80" and "E1 80" are each one subpart.
        {"61f18080e180c262806380bf64", "a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
        {"c0af", "\uFFFD\uFFFD"},                      // overlong lead bytes are never valid
        {"e08080", "\uFFFD\uFFFD\uFFFD"},              // overlong three-byte form
        {"eda080", "\uFFFD\uFFFD\uFFFD"},              // surrogate
        {"f4908080", "\uFFFD\uFFFD\uFFFD\uFFFD"},      // above U+10FFFF
        {"f5", "\uFFFD"},
        {"e282", "\uFFFD"},                            // truncated at the end
        {"e28241", "\uFFFDA"},                         // the A after a truncated sequence survives
        {"f09f98", "\uFFFD"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(decodeUTF8(hex(input)), expected) << input;
        // Text is valid exactly when decoding leaves it unchanged, so the same rows test the
        // validator without a column of their own.
        EXPECT_EQ(isValidUTF8(asText(hex(input))), decodeUTF8(hex(input)) == asText(hex(input))) << input;
    }
    EXPECT_EQ(toScalars(asText(hex("41e28241f09f9880"))), (std::u32string{U'A', 0xFFFD, U'A', 0x1F600}));
}

TEST(Text, EncodesScalarsAndLatin1) {
    EXPECT_EQ(fromScalars(U"a\u00e9\u20ac\U0001F600"), "a\u00e9\u20ac\U0001F600");
    std::string replaced;
    // A surrogate and a number above U+10FFFF are not scalar values; each must append U+FFFD
    // rather than bytes that no decoder accepts.
    appendScalar(replaced, 0xD800);
    appendScalar(replaced, 0x110000);
    EXPECT_EQ(replaced, "\uFFFD\uFFFD");
    // A Latin-1 byte is its own code point, so E9 becomes U+00E9, which takes two bytes in UTF-8.
    EXPECT_EQ(decodeLatin1(hex("41e9ff")), "A\u00e9\u00ff");
}

TEST(Text, SplitsOnEveryUnicodeLineBreak) {
    using Lines = std::vector<std::string_view>;
    // A break ends a line rather than separating two: "a\n" is one line and "\n" is one empty
    // line. CR LF counts as one break, but LF CR as two, so "a\n\r" gives "a" and then an empty
    // line.
    const std::pair<std::string_view, Lines> cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"\n", {""}},
        {"a\nb\rc\r\nd\ve\ff\u0085g\u2028h\u2029i", {"a", "b", "c", "d", "e", "f", "g", "h", "i"}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\r\rb", {"a", "", "b"}},
        {"a\n\r", {"a", ""}},
        {"\u00e2\u0080x", {"\u00e2\u0080x"}},  // bytes C3 A2 C2 80 are not a break
    };
    for (const auto& [text, lines] : cases) EXPECT_EQ(splitLines(text), lines) << text;
}

TEST(Text, SplitsIntoNonEmptyParts) {
    using Parts = std::vector<std::string_view>;
    // Empty parts are dropped wherever they arise: "a..b." loses the one between the dots and the
    // one after the last.
    const std::pair<std::string_view, Parts> cases[] = {
        {"", {}}, {".", {}}, {"a", {"a"}}, {"a..b.", {"a", "b"}}, {".org.example", {"org", "example"}},
    };
    for (const auto& [text, parts] : cases) EXPECT_EQ(splitNonEmpty(text, '.'), parts) << text;
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"  a b \t", "a b"},
        {"\u00a0\u3000\u2029a\u0085\u2003", "a"},
        {" \n\t\u00a0", ""},
        {"\u200ba\u200b", "\u200ba\u200b"},  // zero width space is not white space
        {"", ""},
    };
    for (const auto& [text, trimmed] : cases) EXPECT_EQ(trimWhitespace(text), trimmed) << text;
}

TEST(Text, NormalisesToNFCAndLowerCases) {
    EXPECT_EQ(nfc("e\u0301"), "\u00e9");
    EXPECT_EQ(nfc("\u212b"), "\u00c5");  // Angstrom sign to A with ring
    // Hangul syllables compose by arithmetic: the first leading consonant and the first vowel give
    // the first syllable, U+AC00.
    EXPECT_EQ(nfc("\u1100\u1161"), "\uac00");
    EXPECT_EQ(nfc("plain"), "plain");

    // Lower case can change the byte length: U+0130 grows from two bytes to three, and U+1E9E
    // shrinks from three to two. It also depends on position, as a capital sigma that ends a word
    // becomes U+03C2, not U+03C3.
    const std::pair<const char*, const char*> lower[] = {
        {"HeLLo", "hello"},
        {"\u00c0\u00c9\u00ce", "\u00e0\u00e9\u00ee"},
        {"\u0130", "i\u0307"},  // full mapping grows the text
        {"\u1e9e", "\u00df"},
        {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},  // final sigma
        {"\u0418\u0412\u0410\u041d", "\u0438\u0432\u0430\u043d"},
    };
    for (const auto& [text, expected] : lower) EXPECT_EQ(lowercased(text), expected) << text;
}

TEST(Text, ReadsUnicodeProperties) {
    EXPECT_TRUE(isWhiteSpace(0x85));
    EXPECT_TRUE(isWhiteSpace(0x3000));
    EXPECT_FALSE(isWhiteSpace(0x200B));
    EXPECT_TRUE(isAlphabetic(U'a'));
    EXPECT_TRUE(isAlphabetic(0x4E00));
    EXPECT_FALSE(isAlphabetic(U'1'));
    // One character from each number category: decimal digits (7 and U+0663), a letter number
    // (U+2167) and another number (U+00BD). U+4E00 below means one but is categorised as a letter,
    // so it does not count.
    for (const char32_t number : {U'7', char32_t(0x0663), char32_t(0x2167), char32_t(0x00BD)}) {
        EXPECT_TRUE(isNumeric(number)) << uint32_t(number);
    }
    for (const char32_t other : {U'a', U'-', char32_t(0x4E00)}) EXPECT_FALSE(isNumeric(other)) << uint32_t(other);
    EXPECT_TRUE(isFormat(0x200D));
    EXPECT_TRUE(isFormat(0xFEFF));
    EXPECT_FALSE(isFormat(U'a'));
    EXPECT_TRUE(isSpaceSeparator(0x3000));
    // A tab is white space but a control character by category, so this test is narrower than
    // isWhiteSpace.
    EXPECT_FALSE(isSpaceSeparator(U'\t'));
}

TEST(Text, SplitsIntoGraphemeClusters) {
    using Clusters = std::vector<std::string_view>;
    // Regional indicators pair up from the left, so four of them make two flags. Zero width
    // joiners hold the three people in one cluster, and CR LF stays whole while the LF after it
    // stands alone.
    const std::pair<std::string_view, Clusters> cases[] = {
        {"", {}},
        {"ab", {"a", "b"}},
        {"e\u0301\u0323x", {"e\u0301\u0323", "x"}},
        {"\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA", {"\U0001F1EB\U0001F1F7", "\U0001F1E9\U0001F1EA"}},
        {"\U0001F468\u200d\U0001F469\u200d\U0001F467!", {"\U0001F468\u200d\U0001F469\u200d\U0001F467", "!"}},
        {"\r\n\n", {"\r\n", "\n"}},
    };
    for (const auto& [text, clusters] : cases) EXPECT_EQ(graphemes(text), clusters) << text;
}
