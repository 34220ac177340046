#pragma once

// Whether a reply address given with a problem report looks like one: atoms
// of ordinary characters joined by single dots, one "@", and a domain of at
// least two atoms; under 255 bytes in UTF-8. Callers trim it first.

#include <string_view>

namespace fenwarden {

bool isValidEmail(std::string_view address);

}  // namespace fenwarden
