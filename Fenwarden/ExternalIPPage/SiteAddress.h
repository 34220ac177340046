#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fenwarden {

// The host name a user means by a typed site address, lower-cased, with any
// scheme, path, query, fragment and port dropped; none for a text that names
// no host: a single word, an empty or over-long label, a character besides
// letters, numbers, "-" and ".", or a last label that is not all letters
// (so no IP address either).
std::optional<std::string> siteAddress(std::string_view from);

}  // namespace fenwarden
