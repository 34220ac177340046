/*
 * Checks that canonicalAddress gives IPv4 and IPv6 addresses one spelling, without the zone after
 * a percent sign, and nullopt for other text.
 */
#include "FenwardenFilter/NetworkWatch/CanonicalAddress.h"

#include <gtest/gtest.h>

namespace {

// "10.0.0" must fail although inet_aton would accept such a short form.
TEST(CanonicalAddressTest, AddressesInTheirCanonicalText) {
    const struct {
        const char* text;
        std::optional<std::string> canonical;
    } cases[] = {
        {"10.0.0.1", "10.0.0.1"},
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.254%eth0", "255.255.255.254"},
        {"fe80::1%eth0", "fe80::1"},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
        {"example.com", std::nullopt},
        {"10.0.0", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& example : cases) EXPECT_EQ(fenwarden::canonicalAddress(example.text), example.canonical) << example.text;
}

}  // namespace
