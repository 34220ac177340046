#pragma once

// The interface languages: the nine the application is translated into, the
// user's choice among them, the system's language and the restart that shows
// another one. Main thread only.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Platform/Storage/Paths.h"
#include "Platform/Storage/UserDefaults.h"

namespace fenwarden {

// The user-defaults keys of the language choice and its restart.
namespace languageKeys {
inline constexpr std::string_view chosen = "AppleLanguages";
inline constexpr std::string_view relaunchedFrom = "relaunchedFrom";
inline constexpr std::string_view reopenPage = "reopenSettingsAfterLanguageChange";
}  // namespace languageKeys

struct SupportedLanguage {
    std::string_view code;
    std::string_view name;
};

// In the order the General page lists them.
inline constexpr std::array<SupportedLanguage, 9> supportedLanguages{{
    {"en", "English"},
    {"de", "Deutsch"},
    {"es", "Español"},
    {"fr", "Français"},
    {"it", "Italiano"},
    {"ru", "Русский"},
    {"ja", "日本語"},
    {"ko", "한국어"},
    {"zh-Hans", "简体中文"},
}};

// The supported code a language code stands for ("en-US" → "en",
// "zh-Hans-CN" → "zh-Hans"); none for "pt-BR" or "zh-TW".
std::optional<std::string> supportedLanguage(std::string_view code);

// The language chosen for this application, stored under "AppleLanguages";
// none when nothing supported is stored there.
std::optional<std::string> chosenLanguage(const platform::UserDefaults& defaults = platform::UserDefaults::standard());

// Stores a supported code as the choice, or with none forgets the choice.
// Never restarts the application.
void setChosenLanguage(const std::optional<std::string>& code,
                       platform::UserDefaults& defaults = platform::UserDefaults::standard());

// The table's name for a code, or the code itself.
std::string languageName(std::string_view code);

// The first supported language of the user's locale settings: $LANGUAGE (a
// colon list), then LC_ALL, LC_MESSAGES and LANG; "en" when none is.
std::string systemLanguage(const platform::Paths::EnvironmentLookup& environment);
std::string systemLanguage();

// The language the interface shows: the choice, else the system's.
std::string interfaceLanguage(const platform::UserDefaults& defaults = platform::UserDefaults::standard());

// Starts a new instance of the application and ends this one, so that the
// interface shows another language. Implemented over the process and the
// toolkit; tests use their own.
class InstanceRestart {
public:
    virtual ~InstanceRestart() = default;
    // Starts a new instance of this program; answers whether it started.
    virtual bool startNewInstance() = 0;
    // Ends this application.
    virtual void terminate() = 0;
};

// Stores a new language choice and, when the interface language really
// changes, restarts the application so that the new instance reopens the
// settings at a page. One per process; the restart flag is its state.
class LanguageRestart {
public:
    // `shownLanguage` is the language the interface was started in.
    LanguageRestart(platform::UserDefaults& defaults, InstanceRestart& instance, std::string shownLanguage,
                    platform::Paths::EnvironmentLookup environment);

    // The application's own, over the standard defaults and this process.
    static LanguageRestart& shared();

    // `language` none follows the system; `reopening` is a settings page.
    void relaunch(const std::optional<std::string>& language, const std::string& reopening);

    // Restarts the application as it is, as after an update.
    void restart();

    bool restarting() const { return restartUnderWay; }

private:
    // Tells the new instance whom it replaces, starts it and ends this one.
    void startReplacement();
    void finishRestart(bool started);

    platform::UserDefaults& defaults;
    InstanceRestart& instance;
    std::string shownLanguage;
    platform::Paths::EnvironmentLookup environment;
    bool restartUnderWay = false;
};

// `LanguageRestart::shared().relaunch(language, reopening)`.
void relaunch(const std::optional<std::string>& language, const std::string& reopening);

}  // namespace fenwarden
