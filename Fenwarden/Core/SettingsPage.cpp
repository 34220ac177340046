/*
 * Answers questions about a settings page from one table: its name, title, symbol and sidebar
 * group. Lookups search the table by page or by name, so they do not depend on the order of its
 * rows. Titles pass through localization on each call, whereas names and symbols are views into
 * the table's literals.
 */
#include "Fenwarden/Core/SettingsPage.h"

#include <utility>

#include "Platform/Localization/Localization.h"

namespace fenwarden {

namespace {

struct PageFacts {
    SettingsPage page;
    std::string_view name;
    std::string_view title;  // the localization key; none for the list page
    std::string_view symbol;
    SettingsPageGroup group;
};

// Names are both written and read back through this table, so they must stay unique; changing one
// makes text holding the old name unreadable.
constexpr std::array<PageFacts, 10> pages{{
    {SettingsPage::filter, "filter", "Filter", "line.3.horizontal.decrease.circle", SettingsPageGroup::settings},
    {SettingsPage::list, "list", "", "list.bullet", SettingsPageGroup::settings},
    {SettingsPage::closed, "closed", "Always Blocked", "nosign", SettingsPageGroup::settings},
    {SettingsPage::secureConnection, "secureConnection", "Secure Connection", "lock.shield", SettingsPageGroup::settings},
    {SettingsPage::externalIP, "externalIP", "External IP Address", "globe", SettingsPageGroup::settings},
    {SettingsPage::blocked, "blocked", "Blocked Connections", "hand.raised", SettingsPageGroup::logs},
    {SettingsPage::connections, "connections", "Current Connections", "arrow.left.arrow.right", SettingsPageGroup::logs},
    {SettingsPage::statistics, "statistics", "Statistics", "chart.bar", SettingsPageGroup::logs},
    {SettingsPage::general, "general", "General", "gearshape", SettingsPageGroup::program},
    {SettingsPage::about, "about", "About", "info.circle", SettingsPageGroup::program},
}};

const PageFacts& facts(SettingsPage page) {
    for (const auto& each : pages)
        if (each.page == page) return each;
    // A value outside the table falls back to the first row, the filter page.
    return pages.front();
}

}  // namespace

std::string_view toString(SettingsPage page) { return facts(page).name; }

std::optional<SettingsPage> settingsPageFromString(std::string_view text) {
    for (const auto& each : pages)
        if (each.name == text) return each.page;
    return std::nullopt;
}

std::string listTitle(Policy::ListMode mode) {
    return platform::localized(mode == Policy::ListMode::allowlist ? "White List" : "Black List");
}

std::string title(SettingsPage page, Policy::ListMode mode) {
    // Must come before the lookup, since the list page's title in the table is empty.
    if (page == SettingsPage::list) return listTitle(mode);
    return platform::localized(facts(page).title);
}

std::string_view symbol(SettingsPage page) { return facts(page).symbol; }

SettingsPageGroup group(SettingsPage page) { return facts(page).group; }

}  // namespace fenwarden
