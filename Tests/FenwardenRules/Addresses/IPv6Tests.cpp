/*
 * Checks IPv6 text reading and writing, text of IPv4-mapped addresses and the local address test.
 * Reading is held to inet_pton, both on a fixed list of awkward texts and on a large set of
 * generated ones. The generated valid texts come from the writer under test, so reader and writer
 * are exercised together there.
 */
#include "FenwardenRules/Addresses/IPv6.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>

using namespace fenwarden;

TEST(IPv6, ParsesAndWritesTheSystemTextForm) {
    // Far longer than a valid address, for a reader that copies into a fixed buffer. The table
    // keeps only a view of this string, so it must outlive the table.
    const std::string colons(200, ':');
    struct Case {
        std::string_view text;
        std::optional<std::string> written;  // nothing when the text is no IPv6 address
    } cases[] = {
        {"::", "::"},
        {"::1", "::1"},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"fe80::1", "fe80::1"},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
        {"64:ff9b::c000:201", "64:ff9b::c000:201"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"fe80::1%eth0", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"2001:db8::1/64", std::nullopt},
        {"2001:db8::g", std::nullopt},
        {" ::1", std::nullopt},
        {std::string_view("::1\0junk", 8), std::nullopt},
        {"", std::nullopt},
        {colons, std::nullopt},
    };
    for (const auto& c : cases) {
        auto address = IPv6::parse(c.text);
        // Stops the test on a mismatch, because the lines below dereference the expected text
        // whenever parsing succeeded.
        ASSERT_EQ(address.has_value(), c.written.has_value()) << c.text;
        if (address) {
            EXPECT_EQ(IPv6::string(*address), *c.written) << c.text;
        }
    }
}

// The reader must accept exactly what inet_pton accepts, with the same bytes.
TEST(IPv6, ReadsTheSameTextsAsTheSystemConversion) {
    // c_str() ends at the first zero byte, so this can only be compared with the reader on texts
    // that hold none. Neither the list nor the alphabet below contains one.
    auto systemParse = [](const std::string& text) -> std::optional<IPv6::Address> {
        IPv6::Address address;
        // inet_pton returns 1 only on success; 0 means the text is malformed.
        if (inet_pton(AF_INET6, text.c_str(), address.data()) != 1) return std::nullopt;
        return address;
    };
    std::vector<std::string> texts = {
        "::", "::1", "1::", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8:9", "1::2::3", ":::", "1:::2", ":1", "1:", "1::2:",
        "::1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8::", "1:2:3:4:5:6:7::8", "1:2:3:4:5:6:7::", "::1:2:3:4:5:6:7",
        "00001::", "0001::", "FfFf::aBcD", "::1.2.3.4", "::ffff:1.2.3.4", "1.2.3.4", "::1.2.3", "::1.2.3.4.5",
        "::01.2.3.4", "::0.0.0.0", "::256.1.1.1", "::1.2.3.4:5", "1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:7:1.2.3.4",
        "::a.2.3.4", "::.1.2.3", "::1..2.3", "::1.2.3.", "1:2:3:4:5:6:7:1.2.3.4", "::ffff:255.255.255.255",
        "0000:0000:0000:0000:0000:0000:255.255.255.255", "0000:0000:0000:0000:0000:0000:0255.255.255.255",
        "fe80::1%eth0", " ::1", "::1 ", "", ":", "::g", "12345::", "::1234.1.1.1", "1::1.2.3.4",
    };
    // A fixed seed makes each run produce the same texts, so a failure can be repeated.
    std::mt19937 random(6052);
    // Colon and dot each fill 4 of the 32 places, so that random texts often have separators. The
    // g and % can never be part of a valid address and test refusal.
    const std::string alphabet = "0123456789abcdefABCDEF::::....g%";
    for (int i = 0; i < 100000; ++i) {
        std::string text;
        size_t length = random() % 48;
        for (size_t j = 0; j < length; ++j) text += alphabet[random() % alphabet.size()];
        texts.push_back(text);
    }
    for (int i = 0; i < 20000; ++i) {  // valid ones, then one character changed
        IPv6::Address bytes;
        // Zeroes about a quarter of the bytes, so that runs of zero groups turn up and the writer
        // has something to shorten to "::".
        for (auto& byte : bytes) byte = uint8_t(random() % 4 == 0 ? 0 : random());
        std::string text = IPv6::string(bytes);
        texts.push_back(text);
        // The text is never empty, as even sixteen zero bytes give "::", so the modulo is never by
        // zero. The new character may equal the old or still leave a valid address; the system
        // conversion decides what is expected.
        text[random() % text.size()] = alphabet[random() % alphabet.size()];
        texts.push_back(text);
    }
    for (const auto& text : texts) EXPECT_EQ(IPv6::parse(text), systemParse(text)) << text;
}

// Input need not be 16 bytes: missing bytes count as zero, so 20 01 gives "2001::", and bytes past
// the sixteenth are ignored, so the 9 at index 17 does not show.
TEST(IPv6, WritesShortOrLongByteRuns) {
    EXPECT_EQ(IPv6::string(IPv6::Address{}), "::");
    const uint8_t twoBytes[] = {0x20, 0x01};
    EXPECT_EQ(IPv6::string(twoBytes), "2001::");
    uint8_t eighteen[18] = {};
    eighteen[15] = 1;
    eighteen[17] = 9;
    EXPECT_EQ(IPv6::string(eighteen), "::1");
}

TEST(IPv6, UndoesIPv4MappedText) {
    struct Case {
        const char* text;
        std::optional<std::string> ipv4;
    } cases[] = {
        {"::ffff:10.0.0.1", "10.0.0.1"},
        {"::FFFF:192.0.2.33", "192.0.2.33"},
        {"::ffff:a00:1", std::nullopt},
        {"::10.0.0.1", std::nullopt},
        {"64:ff9b::10.0.0.1", std::nullopt},
        {"::fffe:10.0.0.1", std::nullopt},
        {"10.0.0.1", std::nullopt},
        {"::ffff:10.0.0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(IPv6::mapped(c.text), c.ipv4) << c.text;
}

TEST(IPv6, TellsLocalAddresses) {
    // The rows bracket two ranges: febf is the last first group of fe80::/10 and fec0 lies past
    // it, while fc00 and fd00 lie in fc00::/7 and fb00 before it. A mapped address is not local
    // here even when its IPv4 part is.
    struct Case {
        const char* text;
        bool local;
    } cases[] = {
        {"::1", true},       {"fe80::1", true},     {"febf::1", true},   {"fec0::1", false},
        {"fe00::1", false},  {"fd00::1", true},     {"fc00::1", true},   {"fb00::1", false},
        {"ff02::1", true},   {"::", false},         {"::2", false},      {"2001:db8::1", false},
        {"::ffff:10.0.0.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IPv6::isLocal(*IPv6::parse(c.text)), c.local) << c.text;
}
