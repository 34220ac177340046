#pragma once

// What the bridge's list, subscription and program actions share.

#include <string>
#include <string_view>
#include <vector>

#include "Fenwarden/PlatformUI/AlertPresenter.h"
#include "Fenwarden/Settings/FilterSettings.h"

namespace fenwarden {

// A dialog that asks before something is lost: the button of the action
// first, the default and destructive; then the cancel button, titled by
// `cancelKey`, which answers Escape.
Alert confirmationAlert(std::string message, std::string informativeText, std::string_view actionKey,
                        std::string_view cancelKey = "Cancel (dialog)");

// The words of the text, each with its list entry when it has one.
std::vector<WordEntry> wordEntries(std::string_view text);

}  // namespace fenwarden
