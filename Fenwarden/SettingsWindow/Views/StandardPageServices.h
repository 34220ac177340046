#pragma once

#include "Fenwarden/Controls/PageServices.h"

namespace fenwarden {

// The application's own: its user defaults, its appearance and languages,
// the desktop's clipboard and browser, and the main menu's problem report.
class StandardPageServices final : public PageServices {
public:
    static StandardPageServices& shared();

    platform::UserDefaults& defaults() override;
    void applyAppearance(AppAppearance appearance) override;
    std::string systemLanguage() override;
    void relaunch(const std::optional<std::string>& language, const std::string& page) override;
    void copyText(const std::string& text) override;
    void openLink(const std::string& address) override;
    void reportProblem() override;
};

}  // namespace fenwarden
