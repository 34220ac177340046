/*
 * Checks the helpers that turn bytes into text and back, read and write big-endian integers, and
 * draw random bytes. Encoders and decoders are run against each other and against fixed results,
 * so a mistake made the same way in both directions still shows. Decoders report malformed text
 * through an empty result, which the tests check before using the value.
 */
#include "Platform/Data/Bytes.h"

#include <gtest/gtest.h>

using namespace platform;

TEST(Bytes, HexRoundTripsAndRejectsMalformedText) {
    // Holds a zero byte, which must keep both its digits, and values on both sides of the sign
    // bit.
    const Bytes bytes = {0x00, 0x7f, 0x80, 0xab, 0xff};
    EXPECT_EQ(hexText(bytes), "007f80abff");
    EXPECT_EQ(fromHex("007F80ABff"), bytes);
    EXPECT_EQ(fromHex(""), Bytes{});
    // In turn: an odd number of digits, letters past f, one bad digit, a leading space and a 0x
    // prefix.
    for (const char* bad : {"abc", "zz", "0g", " 00", "0x00"}) EXPECT_FALSE(fromHex(bad)) << bad;
}

TEST(Bytes, Base64MatchesRFC4648Vectors) {
    // Lengths 0 to 6 meet each padding case: one byte left over takes two equals signs, two take
    // one, none takes none.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64Encode(asBytes(plain)), encoded);
        auto decoded = base64Decode(encoded);
        ASSERT_TRUE(decoded) << encoded;
        EXPECT_EQ(asText(*decoded), plain);
    }
    // Every byte value once; 256 is 85 groups of three and one byte over, so the text also ends in
    // padding.
    Bytes all(256);
    for (size_t i = 0; i < all.size(); ++i) all[i] = uint8_t(i);
    EXPECT_EQ(base64Decode(base64Encode(all)), all);
}

TEST(Bytes, Base64RejectsNonStrictText) {
    // Covers missing, excess and misplaced padding, white space, and the two characters of the URL
    // alphabet.
    for (const char* bad : {"Zg", "Zg=", "Z===", "====", "Zg==Zg==", "=Zg=", "Zm9v\n", "Zm 9v", "Zm9-", "Zm9_"})
        EXPECT_FALSE(base64Decode(bad)) << bad;
}

TEST(Bytes, BigEndianHelpersRoundTrip) {
    Bytes out;
    appendBigEndian16(out, 0xABCD);
    appendBigEndian32(out, 0x01234567);
    EXPECT_EQ(hexText(out), "abcd01234567");
    EXPECT_EQ(readBigEndian16(out.data()), 0xABCD);
    // The 32-bit value starts after the two bytes of the first one.
    EXPECT_EQ(readBigEndian32(out.data() + 2), 0x01234567u);
}

TEST(Bytes, RandomBytesHaveTheRequestedSizeAndDiffer) {
    EXPECT_TRUE(randomBytes(0).empty());
    auto first = randomBytes(32);
    auto second = randomBytes(32);
    EXPECT_EQ(first.size(), 32u);
    EXPECT_NE(first, second);
}
