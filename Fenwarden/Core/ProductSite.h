#pragma once

// The address of the product's web site, fixed when the program is built
// (FENWARDEN_PRODUCT_SITE_URL). Callers append their own paths to it.

#include <optional>
#include <string>
#include <string_view>

namespace fenwarden {

struct WebAddress {
    std::string scheme;  // lower case
    std::string host;
    std::string text;    // as written

    // The address with `path` below it: exactly one "/" between the two.
    std::string appending(std::string_view path) const;

    bool operator==(const WebAddress&) const = default;
};

// Only absolute addresses: a scheme, "://" and a host.
std::optional<WebAddress> parseWebAddress(std::string_view text);

// Parsed once, on first use; a build whose setting is not an absolute
// address stops there, since every report it posted would go nowhere.
const WebAddress& productSiteURL();

// The support e-mail address, fixed when the program is built
// (FENWARDEN_SUPPORT_ADDRESS).
std::string supportAddress();

}  // namespace fenwarden
