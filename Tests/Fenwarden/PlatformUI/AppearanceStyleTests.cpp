/*
 * Checks how a stored setting is read as an appearance, and what applying each appearance does to
 * the application's style and palette. Both are global to the process, so the second test goes
 * through dark and light and ends by returning to the system's look.
 */
#include "Fenwarden/PlatformUI/AppearanceStyle.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QStyle>

#include "Fenwarden/PlatformUI/AppPalette.h"

namespace fenwarden {
namespace {

TEST(Appearance, OnlyExactTextsChooseLightOrDark) {
    // Matching is exact: "Dark" and " dark" fall back to the system's look, as does a value that
    // is not text. The first row stands for a key missing from the dictionary.
    const std::vector<std::pair<std::optional<platform::DefaultsValue>, AppAppearance>> cases{
        {std::nullopt, AppAppearance::system},
        {platform::DefaultsValue(""), AppAppearance::system},
        {platform::DefaultsValue("light"), AppAppearance::light},
        {platform::DefaultsValue("dark"), AppAppearance::dark},
        {platform::DefaultsValue("Dark"), AppAppearance::system},
        {platform::DefaultsValue(" dark"), AppAppearance::system},
        {platform::DefaultsValue(int64_t(2)), AppAppearance::system},
    };
    for (const auto& [stored, expected] : cases) {
        platform::DefaultsValue::Dictionary persisted;
        if (stored) persisted.emplace(std::string(appearanceKey), *stored);
        EXPECT_EQ(storedAppAppearance(persisted), expected);
    }
    for (auto appearance : allAppAppearances) EXPECT_FALSE(title(appearance).empty());
    EXPECT_EQ(toString(AppAppearance::system), "");
}

TEST(Appearance, EachChoiceGivesItsPalette) {
    // The platform's style and colour are noted before anything is applied, since the end of the
    // test compares against them.
    const QString platformStyle = QApplication::style()->name();
    const QColor platformWindow = QApplication::palette().color(QPalette::Window);

    applyAppearance(AppAppearance::dark);
    EXPECT_EQ(QApplication::style()->name().toLower(), "fusion");
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), appPalette(PaletteTone::dark).color(QPalette::Window));
    EXPECT_LT(QApplication::palette().color(QPalette::Window).lightness(), 128);

    applyAppearance(AppAppearance::light);
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), appPalette(PaletteTone::light).color(QPalette::Window));
    EXPECT_GT(QApplication::palette().color(QPalette::Window).lightness(), 128);

    // This has to come last, as it also undoes the global changes for tests that run later in the
    // same process.
    applyAppearance(AppAppearance::system);
    EXPECT_EQ(QApplication::style()->name(), platformStyle);
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), platformWindow);
}

}  // namespace
}  // namespace fenwarden
