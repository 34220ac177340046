#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "FenwardenRules/Policy/Policy.h"

namespace fenwarden {

// The pages of the settings window, in the sidebar's order.
enum class SettingsPage { filter, list, closed, secureConnection, externalIP, blocked, connections, statistics, general, about };

inline constexpr std::array allSettingsPages{
    SettingsPage::filter,      SettingsPage::list,    SettingsPage::closed,      SettingsPage::secureConnection,
    SettingsPage::externalIP,  SettingsPage::blocked, SettingsPage::connections, SettingsPage::statistics,
    SettingsPage::general,     SettingsPage::about,
};

// The sections of the sidebar, in order; each page sits in one.
enum class SettingsPageGroup { settings, logs, program };

inline constexpr std::array allSettingsPageGroups{SettingsPageGroup::settings, SettingsPageGroup::logs,
                                                  SettingsPageGroup::program};

// The part of a list page that is shown.
enum class ListTab { addresses, subscriptions, programs };

std::string_view toString(SettingsPage page);
// Nothing for any text that names no page.
std::optional<SettingsPage> settingsPageFromString(std::string_view text);

// The localized title of the list page in a mode: "White List" or "Black List".
std::string listTitle(Policy::ListMode mode);

// The localized title of a page; the list page's follows the mode.
std::string title(SettingsPage page, Policy::ListMode mode);
// The name of the page's symbol.
std::string_view symbol(SettingsPage page);
SettingsPageGroup group(SettingsPage page);

}  // namespace fenwarden
