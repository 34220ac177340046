#include "FenwardenRules/SiteLists/HostNames.h"

#include <gtest/gtest.h>

using namespace fenwarden;

TEST(HostNames, ValidHostNames) {
    const std::string label63(63, 'a'), label64(64, 'a');
    std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');  // 253 bytes
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {"example.com", true},
        {"a.b-c.d9.com", true},
        {"1password.com", true},
        {"xn--e1afmkfd.xn--p1ai", true},
        {label63 + ".com", true},
        {longest, true},
        {longest + "b", false},
        {label64 + ".com", false},
        {"com", false},
        {"example.c", false},
        {"example.123", false},
        {"example.co-", false},
        {"-example.com", false},
        {"example-.com", false},
        {"Example.com", false},
        {".example.com", false},
        {"example..com", false},
        {"example.com.", false},
        {"ex_ample.com", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(HostNames::isValidHostName(c.name), c.valid) << c.name;
}

TEST(HostNames, ValidTopLevelLabels) {
    struct Case {
        std::string label;
        bool valid;
    } cases[] = {
        {"com", true},     {"xn--p1ai", true}, {"xn--a", true},  {"c", false},         {"xn--", false},
        {"xn--a-", false}, {"co1", false},     {"a.b", false},   {"Com", false},       {std::string(63, 'a'), true},
        {std::string(64, 'a'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(HostNames::isValidTopLevelLabel(c.label), c.valid) << c.label;
}

TEST(HostNames, AsciiNameEncodesOnlyNonASCIILabels) {
    EXPECT_EQ(HostNames::asciiName("Example.COM"), "Example.COM");  // ASCII passes untouched
    EXPECT_EQ(HostNames::asciiName("пример.рф"), "xn--e1afmkfd.xn--p1ai");
    EXPECT_EQ(HostNames::asciiName("www.bücher.de"), "www.xn--bcher-kva.de");
    // NFC first: "u" and a combining diaeresis become one scalar.
    EXPECT_EQ(HostNames::asciiName("bu\u0308cher.de"), "xn--bcher-kva.de");
    EXPECT_EQ(HostNames::asciiName("a..ü"), "a..xn--tda");

    std::string fiftyNine, sixty;
    for (int i = 0; i < 59; ++i) fiftyNine += "ü";
    sixty = fiftyNine + "ü";
    EXPECT_FALSE(HostNames::asciiName(sixty + ".com"));
    // 59 scalars, but more than 59 characters of Punycode.
    EXPECT_FALSE(HostNames::asciiName(fiftyNine + ".com"));
    EXPECT_TRUE(HostNames::asciiName("üüüüüüüüüü.com"));
}

TEST(HostNames, ReadableDecodesTheLabelsThatDecode) {
    EXPECT_EQ(HostNames::readable("xn--e1afmkfd.xn--p1ai"), "пример.рф");
    EXPECT_EQ(HostNames::readable("www.xn--bcher-kva.de"), "www.bücher.de");
    EXPECT_EQ(HostNames::readable("example.com"), "example.com");
    EXPECT_EQ(HostNames::readable("xn--bcher-kv!a.xn--p1ai"), "xn--bcher-kv!a.рф");
    std::string tooLong = "xn--" + std::string(60, 'a');
    EXPECT_EQ(HostNames::readable(tooLong + ".com"), tooLong + ".com");
    EXPECT_EQ(HostNames::readable("a.xn--.b"), "a..b");  // an empty encoding decodes to nothing
}
