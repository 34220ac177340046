/*
 * Checks and splits web addresses, and supplies the site and support addresses set by build
 * macros, with defaults when the build sets none. The parser works on the text alone and decodes
 * nothing.
 */
#include "Fenwarden/Core/ProductSite.h"

#include <algorithm>
#include <cctype>

#include "Platform/Support/Fatal.h"

#ifndef FENWARDEN_PRODUCT_SITE_URL
#define FENWARDEN_PRODUCT_SITE_URL "https://fenwarden.example/"
#endif
#ifndef FENWARDEN_SUPPORT_ADDRESS
#define FENWARDEN_SUPPORT_ADDRESS "support@fenwarden.example"
#endif

namespace fenwarden {

namespace {

bool isSchemeCharacter(char c) {
    // The cast matters: the character functions are undefined for a negative char, which a byte
    // above 0x7f can be.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool isValidScheme(std::string_view scheme) {
    return !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme.front())) &&
           std::all_of(scheme.begin(), scheme.end(), isSchemeCharacter);
}

std::string lowerCased(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return lower;
}

}  // namespace

std::string WebAddress::appending(std::string_view path) const {
    std::string joined = text;
    const bool endsWithSlash = !joined.empty() && joined.back() == '/';
    const bool startsWithSlash = !path.empty() && path.front() == '/';
    if (endsWithSlash && startsWithSlash) path.remove_prefix(1);
    if (!endsWithSlash && !startsWithSlash) joined.push_back('/');
    joined.append(path);
    return joined;
}

std::optional<WebAddress> parseWebAddress(std::string_view text) {
    const auto separator = text.find("://");
    if (separator == std::string_view::npos || !isValidScheme(text.substr(0, separator))) return std::nullopt;
    // Refuses spaces and control characters anywhere in the text; bytes above 0x7f pass.
    if (std::any_of(text.begin(), text.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; })) {
        return std::nullopt;
    }
    const auto rest = text.substr(separator + 3);
    auto host = rest.substr(0, rest.find_first_of("/?#"));
    // Cuts the user part, then the port: "user@host:8080" leaves "host". A host with a "]" skips
    // the port step, because the colons inside a bracketed IPv6 address separate no port.
    if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    if (const auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(']') == host.npos) {
        host = host.substr(0, colon);
    }
    if (host.empty()) return std::nullopt;
    return WebAddress{lowerCased(text.substr(0, separator)), std::string(host), std::string(text)};
}

const WebAddress& productSiteURL() {
    static const WebAddress address = [] {
        auto parsed = parseWebAddress(FENWARDEN_PRODUCT_SITE_URL);
        if (!parsed) {
            // The message is joined from adjacent literals, so the macro must be a string literal.
            platform::detail::fatalError("FENWARDEN_PRODUCT_SITE_URL is not an absolute address: " FENWARDEN_PRODUCT_SITE_URL);
        }
        return *parsed;
    }();
    return address;
}

std::string supportAddress() { return FENWARDEN_SUPPORT_ADDRESS; }

}  // namespace fenwarden
