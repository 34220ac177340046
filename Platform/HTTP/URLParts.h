#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The parts of a URL as libcurl's parser reads them; the scheme lower-cased.
struct URLParts {
    std::string scheme;
    std::optional<std::string> host;  // none for urls without one ("file:///x")
    bool operator==(const URLParts&) const = default;
};

// Nothing when the text is no URL (blanks, no scheme, a malformed part).
std::optional<URLParts> parseURL(std::string_view text);

}  // namespace platform
