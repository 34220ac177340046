#pragma once

// What the General page offers and does, apart from its widgets.

#include <string>
#include <string_view>
#include <vector>

#include "Fenwarden/Core/AppAppearance.h"

namespace fenwarden {

class PageServices;
class UIModel;

namespace GeneralTab {

// The page reopened after a restart in another language.
inline constexpr std::string_view reopenedPage = "general";

struct LanguageChoice {
    std::string title;
    std::string value;  // the code; empty follows the system

    bool operator==(const LanguageChoice&) const = default;
};

// "As in the System (…)" naming the system's language in its own writing,
// then each supported language.
std::vector<LanguageChoice> languageChoices(std::string_view systemLanguage);

// The value the language picker shows: the stored choice, else empty.
std::string shownLanguage(PageServices& services);
// Stores the choice and restarts when the interface language changes.
void chooseLanguage(PageServices& services, const std::string& value);

AppAppearance shownAppearance(PageServices& services);
// Stores the choice under "appearance" and applies what is stored, at once.
void chooseAppearance(PageServices& services, AppAppearance appearance);

// "Remove…": only asks the bridge, which confirms first.
void askRemoval(UIModel& model);

}  // namespace GeneralTab

}  // namespace fenwarden
