/*
 * Translates the appearance choice to its stored text, to a localized title and back from the
 * stored defaults. The texts in toString and storedAppAppearance have to stay the same, or a saved
 * choice would be read back as system.
 */
#include "Fenwarden/Core/AppAppearance.h"

#include "Platform/Localization/Localization.h"

namespace fenwarden {

std::string_view toString(AppAppearance appearance) {
    switch (appearance) {
    case AppAppearance::system: return "";
    case AppAppearance::light: return "light";
    case AppAppearance::dark: return "dark";
    }
    // Reached only by a value outside the enumerators, which is treated like system.
    return "";
}

std::string title(AppAppearance appearance) {
    switch (appearance) {
    case AppAppearance::system: return platform::localized("As in the System (appearance)");
    case AppAppearance::light: return platform::localized("Light (appearance)");
    case AppAppearance::dark: return platform::localized("Dark (appearance)");
    }
    return {};
}

AppAppearance storedAppAppearance(const platform::DefaultsValue::Dictionary& persisted) {
    const auto text = platform::defaults::readText(persisted, appearanceKey);
    // The comparison is exact: "Dark" with a capital falls through to system, as does the "" that
    // toString gives for it.
    if (text == "light") return AppAppearance::light;
    if (text == "dark") return AppAppearance::dark;
    return AppAppearance::system;
}

}  // namespace fenwarden
