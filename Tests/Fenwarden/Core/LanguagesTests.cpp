/*
 * Checks how the interface language is picked, stored and changed. Codes are narrowed to a
 * supported language; the system's choice comes from the locale variables, the user's from the
 * first text of a stored list. LanguageRestart builds on both: it stores a choice and replaces the
 * running instance only if the language shown would change. Tests call settle() before they check
 * what happened to the instance. The defaults live in a temporary folder.
 */
#include "Fenwarden/Core/Languages.h"

#include <map>

#include <gtest/gtest.h>
#include <unistd.h>

#include "Fenwarden/Support/AppTestTime.h"
#include "Support/TemporaryFolder.h"

namespace fenwarden {
namespace {

using Environment = std::map<std::string, std::string, std::less<>>;

// The returned function owns the environment, so it can outlive the caller's map. A variable set
// to an empty text is returned as empty and not as missing, which are separate cases below.
platform::Paths::EnvironmentLookup lookup(Environment environment) {
    return [environment = std::move(environment)](std::string_view name) -> std::optional<std::string> {
        // The map's std::less<> lets find() take the string_view without making a string.
        const auto found = environment.find(name);
        if (found == environment.end()) return std::nullopt;
        return found->second;
    };
}

TEST(Languages, SupportedLanguageOfCodes) {
    // The region is dropped after a hyphen or an underscore, as in fr_CA, but Chinese needs the
    // hyphen: zh-CN gives zh-Hans and zh_CN gives nothing. Case counts too, so EN isn't en.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"de", "de"},           {"ja-JP", "ja"},   {"en-US", "en"},      {"fr_CA", "fr"},
        {"zh-Hans", "zh-Hans"}, {"zh-Hans-CN", "zh-Hans"}, {"zh-CN", "zh-Hans"}, {"zh-SG", "zh-Hans"},
        {"zh_CN", std::nullopt}, {"zh-TW", std::nullopt}, {"zh-Hant", std::nullopt}, {"pt-BR", std::nullopt},
        {"", std::nullopt},     {"EN", std::nullopt},
    };
    for (const auto& [code, expected] : cases) EXPECT_EQ(supportedLanguage(code), expected) << code;
}

TEST(Languages, SystemLanguageFromTheLocaleVariables) {
    // LC_ALL goes before LC_MESSAGES, and that before LANG; LANGUAGE also goes before LANG. An
    // unsupported value passes the search on: "pt_BR:ko:de" skips to ko, and "pt_BR::zh_TW" falls
    // through to LANG. The encoding and the @ part are cut off, and en is the last resort. Unlike
    // above, zh_CN is understood here.
    const std::vector<std::pair<Environment, std::string>> cases{
        {{}, "en"},
        {{{"LANG", "de_DE.UTF-8"}}, "de"},
        {{{"LANG", "zh_CN.UTF-8"}}, "zh-Hans"},
        {{{"LANG", "zh_TW.UTF-8"}}, "en"},
        {{{"LANG", "ru_RU@euro"}}, "ru"},
        {{{"LANG", ""}}, "en"},
        {{{"LANG", "C.UTF-8"}}, "en"},
        {{{"LC_ALL", "POSIX"}, {"LANG", "fr_FR"}}, "fr"},
        {{{"LC_ALL", "it_IT.UTF-8"}, {"LC_MESSAGES", "es_ES"}, {"LANG", "fr_FR"}}, "it"},
        {{{"LC_MESSAGES", "es_ES"}, {"LANG", "fr_FR"}}, "es"},
        {{{"LANGUAGE", "pt_BR:ko:de"}, {"LANG", "fr_FR"}}, "ko"},
        {{{"LANGUAGE", "pt_BR::zh_TW"}, {"LANG", "ja_JP.UTF-8"}}, "ja"},
        {{{"LANGUAGE", ""}, {"LANG", "ja_JP"}}, "ja"},
    };
    for (const auto& [environment, expected] : cases) {
        EXPECT_EQ(systemLanguage(lookup(environment)), expected) << ::testing::PrintToString(environment);
    }
}

TEST(Languages, NamesOfCodes) {
    // A code outside the table is its own name. That holds for zh as well, as the table has only
    // zh-Hans.
    EXPECT_EQ(languageName("pt"), "pt");
    EXPECT_EQ(languageName("de"), "Deutsch");
    EXPECT_EQ(languageName("zh-Hans"), "简体中文");
    EXPECT_EQ(languageName("zh"), "zh");
}

class LanguageChoiceTest : public ::testing::Test {
protected:
    // Declared before defaults, whose file lies in it, so the folder is there first and goes last.
    testsupport::TemporaryFolder folder{"languages"};
    platform::UserDefaults defaults{folder.path() / "defaults.json"};
};

TEST_F(LanguageChoiceTest, ChosenLanguageReadsOnlyASupportedFirstText) {
    // No stored value means that the key is absent. Only the first entry of a list counts, and it
    // is narrowed on reading, so en-GB gives en. A bare text or a number in first place is no
    // choice.
    const std::vector<std::pair<std::optional<platform::DefaultsValue>, std::optional<std::string>>> cases{
        {std::nullopt, std::nullopt},
        {platform::DefaultsValue::Array{"de", "fr"}, "de"},
        {platform::DefaultsValue::Array{"en-GB"}, "en"},
        {platform::DefaultsValue::Array{"pt"}, std::nullopt},
        {platform::DefaultsValue::Array{}, std::nullopt},
        {platform::DefaultsValue("de"), std::nullopt},
        {platform::DefaultsValue::Array{int64_t(1)}, std::nullopt},
    };
    for (const auto& [stored, expected] : cases) {
        // Removing the key matters as much as setting it, or a row could read the value of the row
        // before.
        if (stored) defaults.set(languageKeys::chosen, *stored);
        else defaults.remove(languageKeys::chosen);
        EXPECT_EQ(chosenLanguage(defaults), expected);
    }
}

TEST_F(LanguageChoiceTest, SetChosenLanguageStoresOnlyTableCodesAndForgets) {
    // Reading would narrow de-DE to de, but storing doesn't narrow, so nothing is written.
    setChosenLanguage("de-DE", defaults);
    EXPECT_FALSE(defaults.persisted().contains(languageKeys::chosen)) << "not a table code";
    setChosenLanguage("ja", defaults);
    EXPECT_EQ(chosenLanguage(defaults), "ja");
    // The second entry is a marker: it would be lost if the setter wrote its own list for ja
    // again.
    defaults.set(languageKeys::chosen, platform::DefaultsValue::Array{"ja", "de"});
    setChosenLanguage("ja", defaults);
    EXPECT_EQ(defaults.persisted().at(std::string(languageKeys::chosen)),
              platform::DefaultsValue(platform::DefaultsValue::Array{"ja", "de"}))
        << "the same choice stores nothing";
    setChosenLanguage(std::nullopt, defaults);
    EXPECT_FALSE(defaults.persisted().contains(languageKeys::chosen));
    // An unreadable value is no choice, and forgetting leaves it alone.
    defaults.set(languageKeys::chosen, "ja");
    setChosenLanguage(std::nullopt, defaults);
    EXPECT_EQ(defaults.persisted().at(std::string(languageKeys::chosen)), platform::DefaultsValue("ja"));
}

// Counts the calls in place of touching a process. startSucceeds is the answer to a start, so a
// test can take the failure path.
class FakeInstance final : public InstanceRestart {
public:
    bool startNewInstance() override {
        ++starts;
        return startSucceeds;
    }
    void terminate() override { ++terminations; }

    bool startSucceeds = true;
    int starts = 0;
    int terminations = 0;
};

class RelaunchTest : public LanguageChoiceTest {
protected:
    // The default environment makes German the system language, so a restart object that shows
    // "de" already matches the system.
    LanguageRestart restart(std::string shown, Environment environment = {{"LANG", "de_DE.UTF-8"}}) {
        return LanguageRestart(defaults, instance, std::move(shown), lookup(std::move(environment)));
    }
    bool stored(std::string_view key) const { return defaults.persisted().contains(key); }

    testsupport::AppTestTime time;
    FakeInstance instance;
};

TEST_F(RelaunchTest, TheLanguageAlreadyShownStoresTheChoiceAndKeepsRunning) {
    auto same = restart("fr");
    // The choice is compared with the language shown, not with the system's, which is German here.
    same.relaunch("fr", "general");
    time.settle();
    EXPECT_EQ(chosenLanguage(defaults), "fr");
    // Following the system, which is the language shown.
    auto system = restart("de");
    system.relaunch(std::nullopt, "general");
    time.settle();
    EXPECT_FALSE(stored(languageKeys::chosen));
    // These checks cover both objects above, as they share the instance and the defaults.
    EXPECT_EQ(instance.starts, 0);
    EXPECT_FALSE(stored(languageKeys::relaunchedFrom));
    EXPECT_FALSE(stored(languageKeys::reopenPage));
}

TEST_F(RelaunchTest, AnotherLanguageStartsANewInstanceAndEndsThisOne) {
    auto languages = restart("de");
    languages.relaunch("ja", "general");
    // The restart keys are written within the call, before any turn runs. The process id lets them
    // be tied to this instance.
    EXPECT_EQ(defaults.persisted().at(std::string(languageKeys::relaunchedFrom)), platform::DefaultsValue(::getpid()));
    EXPECT_EQ(platform::defaults::readText(defaults.persisted(), languageKeys::reopenPage), "general");
    // The later choice wins, as ko is stored, but the page stays "general" and no second instance
    // starts.
    languages.relaunch("ko", "list");  // while the restart is under way: stored only
    time.settle();
    EXPECT_EQ(instance.starts, 1);
    EXPECT_EQ(instance.terminations, 1);
    EXPECT_EQ(chosenLanguage(defaults), "ko");
    EXPECT_EQ(platform::defaults::readText(defaults.persisted(), languageKeys::reopenPage), "general");
}

TEST_F(RelaunchTest, AFailedStartClearsTheRestartKeysAndAllowsAnotherTry) {
    // A failed start must leave this instance running and take back both restart keys, while the
    // language choice remains.
    instance.startSucceeds = false;
    auto languages = restart("de");
    languages.relaunch("ja", "general");
    time.settle();
    EXPECT_EQ(instance.terminations, 0);
    EXPECT_FALSE(languages.restarting());
    EXPECT_FALSE(stored(languageKeys::relaunchedFrom));
    EXPECT_FALSE(stored(languageKeys::reopenPage));
    EXPECT_EQ(chosenLanguage(defaults), "ja") << "the choice stays";

    instance.startSucceeds = true;
    languages.relaunch("ko", "general");
    time.settle();
    // Two starts, because the failed one was counted as well; only the second led to an end.
    EXPECT_EQ(instance.starts, 2);
    EXPECT_EQ(instance.terminations, 1);
}

TEST_F(RelaunchTest, APlainRestartKeepsTheLanguageAndReopensNoPage) {
    auto plain = restart("de");
    // A plain restart doesn't compare languages: it goes ahead although the language shown is the
    // system's.
    plain.restart();
    EXPECT_EQ(defaults.persisted().at(std::string(languageKeys::relaunchedFrom)), platform::DefaultsValue(::getpid()));
    plain.restart();  // while under way: nothing more
    time.settle();
    EXPECT_EQ(instance.starts, 1);
    EXPECT_EQ(instance.terminations, 1);
    EXPECT_FALSE(stored(languageKeys::chosen));
    EXPECT_FALSE(stored(languageKeys::reopenPage));
}

}  // namespace
}  // namespace fenwarden
