/*
 * Splits a URL's text with libcurl's URL parser and copies the pieces into strings of its own.
 * Text that does not parse gives nothing.
 */
#include "Platform/HTTP/URLParts.h"

#include <curl/curl.h>

#include "Platform/Text/Text.h"

namespace platform {

namespace {

std::optional<std::string> partOf(CURLU* handle, CURLUPart part) {
    char* value = nullptr;
    if (curl_url_get(handle, part, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string copy(value);
    curl_free(value);
    return copy;
}

}  // namespace

std::optional<URLParts> parseURL(std::string_view text) {
    CURLU* handle = curl_url();
    if (!handle) return std::nullopt;
    std::optional<URLParts> parts;
    // Schemes libcurl does not speak are still URLs; callers decide on them.
    if (curl_url_set(handle, CURLUPART_URL, std::string(text).c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        auto scheme = partOf(handle, CURLUPART_SCHEME);
        auto host = partOf(handle, CURLUPART_HOST);
        // An empty host is folded into no host, so callers have one case to test. A missing host,
        // unlike a missing scheme, does not fail the parse.
        if (host && host->empty()) host.reset();
        if (scheme) parts = URLParts{text::lowercased(*scheme), std::move(host)};
    }
    curl_url_cleanup(handle);
    return parts;
}

}  // namespace platform
