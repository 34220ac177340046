/*
 * Gives pages under test a PageServices whose effects stay in memory or in a scratch file. Calls
 * that would change the desktop, the clipboard or the running program are added to public vectors
 * and a counter, which a test reads afterwards.
 */
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Fenwarden/Controls/PageServices.h"
#include "Fenwarden/Core/Languages.h"
#include "Platform/Storage/UserDefaults.h"
#include "Support/TemporaryFolder.h"

namespace fenwarden::testing {

// Page services over defaults in a scratch file, recording every call.
class RecordingPageServices final : public PageServices {
public:
    platform::UserDefaults& defaults() override { return store; }
    void applyAppearance(AppAppearance appearance) override { applied.push_back(appearance); }
    std::string systemLanguage() override { return systemCode; }
    // Records first and passes on second, so the entry exists even while the restart is at work.
    // The restart isn't owned: whoever sets it must keep it alive for as long as a page may
    // relaunch.
    void relaunch(const std::optional<std::string>& language, const std::string& page) override {
        relaunches.emplace_back(language, page);
        if (restart) restart->relaunch(language, page);
    }
    void copyText(const std::string& text) override { copied.push_back(text); }
    void openLink(const std::string& address) override { opened.push_back(address); }
    void reportProblem() override { ++reports; }

    // Must stay above `store`: members are built in order of declaration, and the store's path
    // comes from this folder. In reverse order, the store is gone before the folder.
    testsupport::TemporaryFolder scratch{"page-services"};
    platform::UserDefaults store{scratch.path() / "defaults.json"};
    std::string systemCode = "en";
    std::vector<AppAppearance> applied;
    std::vector<std::pair<std::optional<std::string>, std::string>> relaunches;
    std::vector<std::string> copied;
    std::vector<std::string> opened;
    int reports = 0;
    // Where relaunches go on, when a test gives one.
    LanguageRestart* restart = nullptr;
};

}  // namespace fenwarden::testing
