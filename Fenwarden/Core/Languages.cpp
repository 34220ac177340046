/*
 * Maps locale names and stored codes onto the table of supported languages, and restarts the
 * application when the shown language has to change. Reading goes from the stored choice to the
 * environment and ends at "en". A restart first writes its keys to the defaults, then starts the
 * new instance, and ends this one in a later main-queue task, or takes the keys back if the start
 * failed.
 */
#include "Fenwarden/Core/Languages.h"

#include <algorithm>
#include <unistd.h>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Logging/Logger.h"

namespace fenwarden {

namespace {

const platform::Logger& log() {
    static const platform::Logger logger("tech.tavrin.fenwarden", "app");
    return logger;
}

bool isTableCode(std::string_view code) {
    return std::any_of(supportedLanguages.begin(), supportedLanguages.end(),
                       [code](const SupportedLanguage& language) { return language.code == code; });
}

// "zh_CN.UTF-8@stroke" → "zh-CN"; none for "C", "POSIX" and their codesets.
std::optional<std::string> localeLanguageCode(std::string_view locale) {
    // Without a "." or "@" the search gives npos, and substr then keeps the whole name.
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale.empty() || locale == "C" || locale == "POSIX") return std::nullopt;
    std::string code(locale);
    std::replace(code.begin(), code.end(), '_', '-');
    return code;
}

std::optional<std::string> firstSupported(std::string_view list, char separator) {
    while (!list.empty()) {
        // The last item has no separator after it; min turns npos into the end of the list.
        const size_t end = std::min(list.find(separator), list.size());
        if (auto code = localeLanguageCode(list.substr(0, end))) {
            if (auto supported = supportedLanguage(*code)) return supported;
        }
        // Clamped for the same last item, since remove_prefix past the end is undefined.
        list.remove_prefix(std::min(end + 1, list.size()));
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> supportedLanguage(std::string_view code) {
    if (isTableCode(code)) return std::string(code);
    // Chinese is settled before the base code is tried, because "zh" alone is not in the table:
    // "zh-CN" gives "zh-Hans", while "zh-TW" falls through to none.
    if (code.starts_with("zh-Hans") || code == "zh-CN" || code == "zh-SG") return "zh-Hans";
    const std::string_view base = code.substr(0, code.find_first_of("-_"));
    if (isTableCode(base)) return std::string(base);
    return std::nullopt;
}

std::optional<std::string> chosenLanguage(const platform::UserDefaults& defaults) {
    const auto languages = platform::defaults::readTextArray(defaults.persisted(), languageKeys::chosen);
    // Only the first stored language counts; a supported one further down the list is not looked
    // for.
    if (!languages || languages->empty()) return std::nullopt;
    return supportedLanguage(languages->front());
}

void setChosenLanguage(const std::optional<std::string>& code, platform::UserDefaults& defaults) {
    if (!code) {
        if (chosenLanguage(defaults)) defaults.remove(languageKeys::chosen);
        return;
    }
    // Compares with the mapped choice, so a stored "en-US" already counts as "en" and is not
    // rewritten.
    if (*code == chosenLanguage(defaults) || !isTableCode(*code)) return;
    defaults.set(languageKeys::chosen, platform::DefaultsValue::Array{*code});
}

std::string languageName(std::string_view code) {
    for (const auto& language : supportedLanguages) {
        if (language.code == code) return std::string(language.name);
    }
    return std::string(code);
}

std::string systemLanguage(const platform::Paths::EnvironmentLookup& environment) {
    if (auto language = environment("LANGUAGE")) {
        if (auto supported = firstSupported(*language, ':')) return *supported;
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const auto value = environment(name);
        if (!value) continue;
        if (auto code = localeLanguageCode(*value)) {
            if (auto supported = supportedLanguage(*code)) return *supported;
        }
    }
    return "en";
}

std::string systemLanguage() { return systemLanguage(platform::Paths::processVariable); }

std::string interfaceLanguage(const platform::UserDefaults& defaults) {
    return chosenLanguage(defaults).value_or(systemLanguage());
}

LanguageRestart::LanguageRestart(platform::UserDefaults& defaults, InstanceRestart& instance,
                                 std::string shownLanguage, platform::Paths::EnvironmentLookup environment)
    : defaults(defaults),
      instance(instance),
      shownLanguage(std::move(shownLanguage)),
      environment(std::move(environment)) {}

void LanguageRestart::relaunch(const std::optional<std::string>& language, const std::string& reopening) {
    // Measured against the language on screen, not the stored choice, which may have changed
    // without a restart. With "en" shown and "de" already stored, asking for "de" still restarts.
    const std::string current =
        supportedLanguage(shownLanguage).value_or(chosenLanguage(defaults).value_or(systemLanguage(environment)));
    std::string next;
    if (language) {
        defaults.set(languageKeys::chosen, platform::DefaultsValue::Array{*language});
        next = *language;
    } else {
        defaults.remove(languageKeys::chosen);
        next = systemLanguage(environment);
    }
    // The choice is stored by this point, so it is kept even when no restart follows.
    if (next == current || restartUnderWay) return;

    restartUnderWay = true;
    defaults.set(languageKeys::reopenPage, reopening);
    startReplacement();
}

void LanguageRestart::restart() {
    if (restartUnderWay) return;
    restartUnderWay = true;
    startReplacement();
}

void LanguageRestart::startReplacement() {
    defaults.set(languageKeys::relaunchedFrom, int64_t(getpid()));
    // The new instance reads the keys from the file, so they must be there
    // before it starts.
    defaults.synchronize();
    const bool started = instance.startNewInstance();
    // Finishing is queued on the main queue, so the caller of relaunch or restart returns before
    // the application is ended. The task holds a bare `this`, so the object must outlive it.
    platform::DispatchQueue::main().async([this, started] { finishRestart(started); });
}

void LanguageRestart::finishRestart(bool started) {
    if (started) {
        instance.terminate();
        return;
    }
    // This instance goes on running: clearing the flag allows another try, and removing both keys
    // withdraws the handover. The language choice stays stored.
    log().error("The new instance of the application did not start");
    restartUnderWay = false;
    defaults.remove(languageKeys::reopenPage);
    defaults.remove(languageKeys::relaunchedFrom);
}

void relaunch(const std::optional<std::string>& language, const std::string& reopening) {
    LanguageRestart::shared().relaunch(language, reopening);
}

}  // namespace fenwarden
