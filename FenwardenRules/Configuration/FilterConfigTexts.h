#pragma once

// The list texts of a configuration, which may hold tens of megabytes each:
// readers take them out of a document whole (platform::parseJSONTakingTexts)
// and put them into their fields by key; the filter keeps only their digests
// once it has compiled them.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "FenwardenRules/Configuration/ConfigLists.h"
#include "FenwardenRules/Configuration/FilterConfig.h"
#include "Platform/Crypto/Crypto.h"

namespace fenwarden::FilterConfigTexts {

constexpr size_t count = 6;
// The six texts, or their digests, in the order of `keys()`. A digest is
// piecewise (platform::crypto::piecewiseDigest): a settings change beside a
// subscription of a million names tells it unchanged in a few milliseconds.
using Texts = std::array<std::string, count>;
using Digests = std::array<platform::crypto::Digest, count>;

const std::vector<std::string_view>& keys();
// The field of a list text's key; null for any other key.
std::string FilterConfig::*field(std::string_view key);

// Moves the texts out of the configuration, leaving its text fields empty.
Texts take(FilterConfig& config);
// Moves the texts into the configuration's text fields.
void put(FilterConfig& config, Texts&& texts);
Digests digests(const FilterConfig& config);
// A copy of the configuration without its texts.
FilterConfig withoutTexts(FilterConfig& config);
// Those of `lists`, read from texts of the digests `before`, whose two texts
// have the same digests in `after`: they need not be read again.
ConfigLists::Kept unchangedLists(const ConfigLists& lists, const Digests& before, const Digests& after);

}  // namespace fenwarden::FilterConfigTexts
