#pragma once

#include <array>
#include <string>
#include <string_view>

#include "Platform/Storage/DefaultsValue.h"

namespace fenwarden {

// The application's appearance choice, stored under "appearance" by its text
// value ("" follows the system).
enum class AppAppearance { system, light, dark };

inline constexpr std::array allAppAppearances{AppAppearance::system, AppAppearance::light, AppAppearance::dark};
inline constexpr std::string_view appearanceKey = "appearance";

std::string_view toString(AppAppearance appearance);
// The localized title the General page shows.
std::string title(AppAppearance appearance);
// The stored choice: exactly "light" or "dark", anything else follows the
// system.
AppAppearance storedAppAppearance(const platform::DefaultsValue::Dictionary& persisted);

}  // namespace fenwarden
