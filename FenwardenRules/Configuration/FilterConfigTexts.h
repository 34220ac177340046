#pragma once

// The list texts of a configuration, which may hold tens of megabytes each:
// readers take them out of a document whole (platform::parseJSONTakingTexts)
// and put them into their fields by key.

#include <string>
#include <string_view>
#include <vector>

#include "FenwardenRules/Configuration/FilterConfig.h"

namespace fenwarden::FilterConfigTexts {

const std::vector<std::string_view>& keys();
// The field of a list text's key; null for any other key.
std::string FilterConfig::*field(std::string_view key);

}  // namespace fenwarden::FilterConfigTexts
