/*
 * Reads and stores the language and appearance choices through PageServices, and passes a removal
 * request on through the model. The empty string stands for following the system throughout:
 * languageChoices offers it first, shownLanguage gives it when nothing is stored, and
 * chooseLanguage turns it back into no value.
 */
#include "Fenwarden/SettingsWindow/GeneralTab.h"

#include "Fenwarden/Controls/PageServices.h"
#include "Fenwarden/Core/Languages.h"
#include "Fenwarden/Core/Texts.h"
#include "Fenwarden/Core/UIActions.h"
#include "Fenwarden/Core/UIModel.h"

namespace fenwarden::GeneralTab {

std::vector<LanguageChoice> languageChoices(std::string_view systemLanguage) {
    std::vector<LanguageChoice> choices{{localizedFormat("As in the System (%@)", languageName(systemLanguage)), ""}};
    for (const auto& language : supportedLanguages) {
        choices.push_back({std::string(language.name), std::string(language.code)});
    }
    return choices;
}

std::string shownLanguage(PageServices& services) { return chosenLanguage(services.defaults()).value_or(""); }

void chooseLanguage(PageServices& services, const std::string& value) {
    services.relaunch(value.empty() ? std::nullopt : std::optional(value), std::string(reopenedPage));
}

AppAppearance shownAppearance(PageServices& services) {
    return storedAppAppearance(services.defaults().persisted());
}

void chooseAppearance(PageServices& services, AppAppearance appearance) {
    services.defaults().set(appearanceKey, toString(appearance));
    // Read back from the store instead of using the argument, so that what is applied and what
    // shownAppearance reports come from the same place.
    services.applyAppearance(storedAppAppearance(services.defaults().persisted()));
}

void askRemoval(UIModel& model) {
    // The model holds its actions weakly. If their owner is gone, the request is dropped silently.
    if (auto actions = model.actions.lock()) actions->confirmRemoval();
}

}  // namespace fenwarden::GeneralTab
