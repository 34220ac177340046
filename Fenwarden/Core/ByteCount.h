#pragma once

// Byte counts as file sizes are shown: decimal units (1 KB = 1000 bytes),
// no fraction for KB, one for MB, two for GB and TB, trailing zeros dropped,
// digits in the language's own way ("1,5 MB" in German), "Zero KB" for none.

#include <cstdint>
#include <string>
#include <string_view>

#include "Fenwarden/Core/Texts.h"

namespace fenwarden {

std::string formatByteCount(int64_t bytes, std::string_view language = appLanguage());

}  // namespace fenwarden
