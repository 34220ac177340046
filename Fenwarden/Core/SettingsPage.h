#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "FenwardenRules/Policy/Policy.h"

namespace fenwarden {

// The pages of the settings window, in the sidebar's order.
enum class SettingsPage { filter, list, closed, secureConnection, externalIP, blocked, connections, statistics, general, about };

std::string_view toString(SettingsPage page);
// Nothing for any text that names no page.
std::optional<SettingsPage> settingsPageFromString(std::string_view text);

// The localized title of the list page in a mode: "White List" or "Black List".
std::string listTitle(Policy::ListMode mode);

}  // namespace fenwarden
