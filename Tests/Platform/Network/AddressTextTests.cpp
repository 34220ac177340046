/*
 * Checks the text form of IPv4 and IPv6 addresses, first against fixed strings and then against
 * inet_ntop itself on 2000 pseudo-random IPv4 addresses.
 */
#include "Platform/Network/AddressText.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <random>

#include <gtest/gtest.h>

namespace {

TEST(AddressTextTest, WritesWhatInetNtopWrites) {
    const struct {
        int family;
        // Sixteen bytes have room for either family; an IPv4 row fills the first four and the rest
        // are zero.
        std::array<uint8_t, 16> bytes;
        std::string text;
    } cases[] = {
        {AF_INET, {0, 0, 0, 0}, "0.0.0.0"},
        {AF_INET, {255, 255, 255, 255}, "255.255.255.255"},
        {AF_INET, {10, 0, 100, 9}, "10.0.100.9"},
        {AF_INET6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {AF_INET6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}, "::ffff:10.0.0.1"},
        {AF_UNIX, {1, 2, 3, 4}, ""},
    };
    for (const auto& example : cases) {
        EXPECT_EQ(platform::addressText(example.family, example.bytes.data()), example.text) << example.text;
    }
    // The fixed seed gives the same addresses on each run, so a failure can be repeated.
    std::mt19937 random(7);
    for (int round = 0; round < 2000; ++round) {
        const uint32_t address = random();
        char expected[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &address, expected, sizeof expected);
        EXPECT_EQ(platform::addressText(AF_INET, &address), expected);
    }
}

}  // namespace
