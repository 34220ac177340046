/*
 * Checks how typed text becomes a host, or nothing when it isn't an acceptable name. Scheme, port,
 * path, query and fragment are cut off and capitals are lowered, also outside ASCII. What remains
 * needs at least two non-empty labels, and IP addresses, spaces, underscores and user parts are
 * refused.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Fenwarden/ExternalIPPage/SiteAddress.h"

namespace fenwarden::testing {
namespace {

TEST(SiteAddressTest, TypedAddressesToTheirHost) {
    const std::string label63(63, 'a');
    const std::string label64(64, 'a');
    // 63 characters of two code points each.
    std::string accented63;
    // The string has 126 code points but 63 visible characters. It must pass, so the label limit
    // counts characters, not code points or bytes.
    for (int i = 0; i < 63; ++i) accented63 += "e\u0301";
    const struct {
        std::string typed;
        std::optional<std::string> host;
    } cases[] = {
        {"  HTTPS://Www.Example.COM:8443/path/to?q=1#top \n", "www.example.com"},
        {"example.com?q", "example.com"},
        {"example.com#part", "example.com"},
        {"ftp://user.example.org", "user.example.org"},
        {"example", std::nullopt},
        {"example.com.", std::nullopt},
        {"example..com", std::nullopt},
        {".example.com", std::nullopt},
        {label63 + ".com", label63 + ".com"},
        {label64 + ".com", std::nullopt},
        {"192.0.2.7", std::nullopt},
        {"example.xn--p1ai", std::nullopt},
        {"\u041f\u0420\u0418\u041c\u0415\u0420.\u0420\u0424", "\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444"},
        {"my site.com", std::nullopt},
        {"my_site.com", std::nullopt},
        {"me@site.com", std::nullopt},
        {"site.cafe\u0301", "site.cafe\u0301"},
        {accented63 + ".com", accented63 + ".com"},
        {"a-1.example", "a-1.example"},
        {"", std::nullopt},
    };
    // Printing the typed text names the failing row.
    for (const auto& [typed, host] : cases) EXPECT_EQ(siteAddress(typed), host) << typed;
}

}  // namespace
}  // namespace fenwarden::testing
