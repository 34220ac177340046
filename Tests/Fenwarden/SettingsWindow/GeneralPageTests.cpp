/*
 * Drives the General page by hand and reads what came of it in the store, the model and the
 * recorded services. Most tests lay the page over a UIModel and a RecordingPageServices, emit a
 * control's signal or click it, and look at once. What travels from the model to the page, and the
 * end of a restarted instance, comes only on a later main turn, so there the tests settle the time
 * first. The last test runs over a whole bridge with a daemon, to show what a button leaves alone.
 */
#include "Fenwarden/SettingsWindow/Views/GeneralPage.h"

#include <gtest/gtest.h>

#include "Fenwarden/Bridge/BridgeFixture.h"
#include "Fenwarden/Controls/Views/SwitchLine.h"
#include "Fenwarden/Core/Languages.h"
#include "Fenwarden/SettingsWindow/GeneralTab.h"
#include "Fenwarden/SettingsWindow/RecordingPageServices.h"

namespace fenwarden::testing {
namespace {

// Restarts that are only counted.
class CountedRestart final : public InstanceRestart {
public:
    // Answers that the new instance came up; the language test then expects exactly one call of
    // terminate.
    bool startNewInstance() override {
        ++starts;
        return true;
    }
    void terminate() override { ++ends; }
    int starts = 0;
    int ends = 0;
};

TEST(GeneralPageTest, TheFirstLanguageNamesTheSystemsLanguageInItsOwnWriting) {
    const auto choices = GeneralTab::languageChoices("de");
    ASSERT_EQ(choices.size(), 10u);
    EXPECT_EQ(choices.front(), (GeneralTab::LanguageChoice{"As in the System (Deutsch)", ""}));
    EXPECT_EQ(choices[6], (GeneralTab::LanguageChoice{"Русский", "ru"}));
    EXPECT_EQ(choices.back(), (GeneralTab::LanguageChoice{"简体中文", "zh-Hans"}));

    testsupport::AppTestTime time;
    UIModel model;
    RecordingPageServices services;
    // Set before the page is built, since the label is read right after construction with no
    // settle between.
    services.systemCode = "ja";
    GeneralPage page(model, services);
    EXPECT_EQ(page.language().currentText(), "As in the System (日本語)");
    EXPECT_EQ(page.language().currentData().toString(), "");
}

TEST(GeneralPageTest, TheLanguageInEffectDoesNotRelaunch) {
    testsupport::AppTestTime time;
    UIModel model;
    RecordingPageServices services;
    CountedRestart instance;
    // With "en" in effect, choosing English must store the choice and start nothing, while French
    // must start one instance.
    LanguageRestart restart(services.store, instance, "en", [](std::string_view) -> std::optional<std::string> { return std::nullopt; });
    services.restart = &restart;
    GeneralPage page(model, services);
    const int english = page.language().findData(QStringLiteral("en"));
    page.language().setCurrentIndex(english);
    // Qt emits activated only for a choice by the user, not for setCurrentIndex, so the test has
    // to emit it itself.
    page.language().activated(english);
    EXPECT_EQ(services.relaunches.back(), (std::pair<std::optional<std::string>, std::string>{"en", "general"}));
    EXPECT_EQ(chosenLanguage(services.store), "en") << "the choice is stored";
    EXPECT_EQ(instance.starts, 0);
    // The current index still stands at English here, so the page must go by the index that the
    // signal carries.
    page.language().activated(page.language().findData(QStringLiteral("fr")));
    EXPECT_EQ(instance.starts, 1) << "another language restarts";
    // The restart ends this instance on the next main turn, which must come
    // while `restart` and `instance` still live.
    time.settle();
    EXPECT_EQ(instance.ends, 1);
}

TEST(GeneralPageTest, AppearanceIsStoredAndAppliedAtOnce) {
    testsupport::AppTestTime time;
    UIModel model;
    RecordingPageServices services;
    GeneralPage page(model, services);
    EXPECT_EQ(page.appearance().currentData().toString(), "");
    page.appearance().activated(2);
    EXPECT_EQ(platform::defaults::readText(services.store.persisted(), "appearance"), "dark");
    EXPECT_EQ(services.applied, std::vector<AppAppearance>{AppAppearance::dark});
    // Index 0 is the system's appearance: it reads back from the store as an empty text, the same
    // value the page starts with.
    page.appearance().activated(0);
    EXPECT_EQ(platform::defaults::readText(services.store.persisted(), "appearance"), "");
    EXPECT_EQ(services.applied.back(), AppAppearance::system);
    EXPECT_EQ(page.appearance().itemText(1), "Light");
}

TEST(GeneralPageTest, SwitchesWriteTheModel) {
    testsupport::AppTestTime time;
    UIModel model;
    RecordingPageServices services;
    GeneralPage page(model, services);
    page.showNotifications().control().click();
    // No settle comes before this check: the click itself must write the model. The way back, from
    // the model to the switch, needs the settle below.
    EXPECT_FALSE(model.showNotifications.get());
    model.openAtLogin = false;
    time.settle();
    EXPECT_FALSE(page.openAtLogin().isOn());
}

TEST(GeneralPageTest, RemoveOnlyAsks) {
    BridgeWorld world;
    world.bridge->start();
    ASSERT_TRUE(world.callsArrive(1));
    world.settings->setEntries({"a.example"}, false);
    RecordingPageServices services;
    GeneralPage page(world.bridge->model, services);
    // Counted after the bridge's first call has arrived, so that a call from starting up isn't
    // taken for one made by the button.
    const size_t calls = world.daemon.calls().size();
    page.remove().click();
    world.time.settle();
    EXPECT_EQ(world.daemon.calls().size(), calls) << "nothing reaches the daemon";
    EXPECT_EQ(world.settings->entries(false).size(), 1u) << "the lists stay";
}

}  // namespace
}  // namespace fenwarden::testing
