#include "Fenwarden/Core/SettingsPage.h"

#include <array>
#include <utility>

#include "Platform/Text/Localization.h"

namespace fenwarden {

namespace {

constexpr std::array<std::pair<SettingsPage, std::string_view>, 10> names{{
    {SettingsPage::filter, "filter"},
    {SettingsPage::list, "list"},
    {SettingsPage::closed, "closed"},
    {SettingsPage::secureConnection, "secureConnection"},
    {SettingsPage::externalIP, "externalIP"},
    {SettingsPage::blocked, "blocked"},
    {SettingsPage::connections, "connections"},
    {SettingsPage::statistics, "statistics"},
    {SettingsPage::general, "general"},
    {SettingsPage::about, "about"},
}};

}  // namespace

std::string_view toString(SettingsPage page) {
    for (const auto& [each, name] : names)
        if (each == page) return name;
    return "filter";
}

std::optional<SettingsPage> settingsPageFromString(std::string_view text) {
    for (const auto& [page, name] : names)
        if (name == text) return page;
    return std::nullopt;
}

std::string listTitle(Policy::ListMode mode) {
    return platform::localized(mode == Policy::ListMode::allowlist ? "White List" : "Black List");
}

}  // namespace fenwarden
