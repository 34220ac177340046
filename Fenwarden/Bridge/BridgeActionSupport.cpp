/*
 * Builds the bridge's two-button confirmation dialogs and pairs the words of a text with their
 * list entries.
 */
#include "Fenwarden/Bridge/BridgeActionSupport.h"

#include "FenwardenRules/SiteLists/SiteList.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

Alert confirmationAlert(std::string message, std::string informativeText, std::string_view actionKey,
                        std::string_view cancelKey) {
    Alert alert;
    alert.message = std::move(message);
    alert.informativeText = std::move(informativeText);
    // The order of the buttons fixes their answers: the action is response 0 and cancel response
    // 1, so a button a caller appends, as listModeAlert does, becomes response 2.
    alert.buttons = {
        {.title = platform::localized(actionKey), .isDefault = true, .destructive = true},
        {.title = platform::localized(cancelKey), .cancel = true},
    };
    return alert;
}

std::vector<WordEntry> wordEntries(std::string_view text) {
    std::vector<WordEntry> pairs;
    for (const auto word : SiteList::words(text)) pairs.push_back({std::string(word), SiteList::entry(word)});
    return pairs;
}

}  // namespace fenwarden
