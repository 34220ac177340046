#include "Fenwarden/SupportReport/EmailCheck.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using fenwarden::isValidEmail;

// An address of exactly `bytes` bytes that the pattern accepts.
std::string addressOfLength(size_t bytes) {
    const std::string domain = "@example.org";
    return std::string(bytes - domain.size(), 'a') + domain;
}

TEST(EmailCheckTest, AcceptsOnlyDottedAtomsAroundOneAt) {
    struct Case {
        std::string address;
        bool valid;
    };
    const Case cases[] = {
        {"a@b.c", true},
        {"first.last@mail.example.org", true},
        {"é@ü.de", true},
        {"user+tag@example.com", true},
        {"", false},
        {"a@b", false},        // no dot after the "@"
        {"a.@b.c", false},     // the local part ends in a dot
        {".a@b.c", false},
        {"a@@b.c", false},
        {"a@b@c.d", false},
        {"a@b..c", false},
        {"a@b.c.", false},
        {" a@b.c ", false},    // the form trims before it asks
        {"a b@c.d", false},
        {"a@b.c\n", false},    // a final line end is not the end of the text
        {std::string("a\0b@c.d", 7), false},
        {"a\tb@c.d", false},
        {"\"a\"@b.c", false},
        {"a(b)@c.d", false},
        {"a[b]@c.d", false},
        {"a;b@c.d", false},
        {"a:b@c.d", false},
        {"a\\b@c.d", false},
        {"a,b@c.d", false},
        {"a<b>@c.d", false},
        {addressOfLength(254), true},
        {addressOfLength(255), false},
        {addressOfLength(1000), false},
    };
    for (const auto& [address, valid] : cases) {
        SCOPED_TRACE(address);
        EXPECT_EQ(isValidEmail(address), valid);
    }
}

TEST(EmailCheckTest, TheLimitCountsBytesNotCharacters) {
    // 121 two-byte letters and "@ü.de": 127 characters, 248 bytes.
    std::string local;
    for (int letter = 0; letter < 121; ++letter) local += "é";
    EXPECT_TRUE(isValidEmail(local + "@ü.de"));
    EXPECT_FALSE(isValidEmail(local + "éééé" + "@ü.de"));  // 256 bytes, 131 characters
}

}  // namespace
