/*
 * Checks 32-bit IPv4 addresses held with the first byte on top: strict text reading, decimal
 * writing and the test for local addresses. Each table runs through one loop that prints the text
 * of a failing row. The parser also builds inputs for the other two tests, so a parser fault can
 * show up in all three.
 */
#include "FenwardenRules/Addresses/IPv4.h"

#include <gtest/gtest.h>

using namespace fenwarden;

TEST(IPv4, ParsesOnlyStrictDottedQuads) {
    struct Case {
        std::string_view text;
        std::optional<uint32_t> address;
    } cases[] = {
        {"1.2.3.4", 0x01020304},
        {"10.1.2.3", 0x0a010203},
        {"001.002.003.004", 0x01020304},
        {"010.001.000.001", 0x0a010001},
        {"0.0.0.0", 0},
        {"255.255.255.255", 0xffffffff},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1..2.3", std::nullopt},
        {".1.2.3", std::nullopt},
        {"1.2.3.", std::nullopt},
        {"256.1.1.1", std::nullopt},
        {"1.2.3.256", std::nullopt},
        {"1.2.3.0004", std::nullopt},
        {" 1.2.3.4", std::nullopt},
        {"1.2.3.4 ", std::nullopt},
        {"+1.2.3.4", std::nullopt},
        {"0x1.2.3.4", std::nullopt},
        {"1.2.3.4%eth0", std::nullopt},
        {std::string_view("1.2.3.4\0", 8), std::nullopt},
        {"", std::nullopt},
        {"...", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(IPv4::parse(c.text), c.address) << c.text;
}

TEST(IPv4, WritesDecimalBytesMostSignificantFirst) {
    EXPECT_EQ(IPv4::string(0x0a010203), "10.1.2.3");
    EXPECT_EQ(IPv4::string(0), "0.0.0.0");
    EXPECT_EQ(IPv4::string(0xffffffff), "255.255.255.255");
    EXPECT_EQ(IPv4::string(*IPv4::parse("010.001.000.001")), "10.1.0.1");
}

TEST(IPv4, TellsLocalAddressesAtTheEdgesOfTheTable) {
    struct Case {
        const char* text;
        bool local;
    } cases[] = {
        {"0.0.0.0", true},           {"0.1.2.3", true},         {"1.0.0.0", false},
        {"10.255.255.255", true},    {"11.0.0.0", false},       {"172.16.0.0", true},
        {"172.31.255.255", true},    {"172.32.0.0", false},     {"192.168.1.1", true},
        {"127.0.0.1", true},         {"169.254.3.4", true},     {"100.64.0.0", true},
        {"100.127.255.255", true},   {"100.128.0.0", false},    {"192.0.0.7", true},
        {"192.0.0.8", false},        {"224.0.0.1", true},       {"239.255.255.255", true},
        {"240.0.0.0", false},        {"255.255.255.255", true}, {"255.255.255.254", false},
        {"8.8.8.8", false},
    };
    // The parse result is dereferenced unchecked, so each row needs a valid address.
    for (const auto& c : cases) EXPECT_EQ(IPv4::isLocal(*IPv4::parse(c.text)), c.local) << c.text;
}
