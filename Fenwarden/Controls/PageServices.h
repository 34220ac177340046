#pragma once

// What the settings pages reach besides the model and the bridge: the
// stored defaults, the appearance, the language restart, the clipboard, the
// browser and the problem-report form. `StandardPageServices` are the
// application's; tests record the calls.

#include <optional>
#include <string>

#include "Fenwarden/Core/AppAppearance.h"

namespace platform {
class UserDefaults;
}

namespace fenwarden {

class PageServices {
public:
    virtual ~PageServices() = default;

    virtual platform::UserDefaults& defaults() = 0;
    // Gives the whole application the look at once.
    virtual void applyAppearance(AppAppearance appearance) = 0;
    // The language the system asks for, among the supported ones.
    virtual std::string systemLanguage() = 0;
    // Stores the language choice (none follows the system) and restarts
    // when the interface language changes, reopening the settings at `page`.
    virtual void relaunch(const std::optional<std::string>& language, const std::string& page) = 0;
    // Replaces the clipboard's content with plain text.
    virtual void copyText(const std::string& text) = 0;
    // Opens a web address in the default browser.
    virtual void openLink(const std::string& address) = 0;
    // Opens, or brings forward, the problem report form.
    virtual void reportProblem() = 0;
};

}  // namespace fenwarden
