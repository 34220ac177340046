/*
 * Checks the lookup of translated texts and the filling of their placeholders. The fixture writes
 * small English and German tables into a temporary folder, from which each test builds its own
 * Localization. The formatting tests need no table and call localizedFormat directly.
 */
#include "Platform/Localization/Localization.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BuildPaths.h"
#include "Platform/Logging/LogCapture.h"
#include "Platform/Storage/Files.h"
#include "Support/TemporaryFolder.h"

namespace fs = std::filesystem;
using platform::FormatArgument;
using platform::Localization;
using platform::localizedFormat;

namespace {

class LocalizationTest : public testing::Test {
protected:
    void SetUp() override {
        write("en.json", R"json({"Cancel (dialog)": "Cancel", "Quit %@": "Quit %@"})json");
        write("de.json", R"({"Quit %@": "%@ beenden", "Odd": 3})");
    }
    void write(const char* name, std::string_view contents) {
        ASSERT_TRUE(platform::writeFileAtomically(temporary.path() / name, contents));
    }

    testsupport::TemporaryFolder temporary{"fenwarden-texts"};
    // Refers into temporary, so it must be declared after it: members are initialized in order of
    // declaration.
    const fs::path& folder = temporary.path();
};

}  // namespace

TEST_F(LocalizationTest, LooksUpTheLanguageThenEnglishThenTheKey) {
    // The four lookups take different paths: the first is in the German table, the second only in
    // the English one, the third has a number for a value, and the last is in neither table, so
    // the key comes back.
    Localization german(folder, "de");
    EXPECT_EQ(german.text("Quit %@"), "%@ beenden");
    EXPECT_EQ(german.text("Cancel (dialog)"), "Cancel");
    EXPECT_EQ(german.text("Odd"), "Odd");  // not a text: skipped
    EXPECT_EQ(german.text("Settings…"), "Settings…");

    Localization withoutTable(folder, "fr");
    EXPECT_EQ(withoutTable.text("Quit %@"), "Quit %@");
    // This is the line that proves the English table was used, as its text differs from the key.
    // "Quit %@" would read the same either way.
    EXPECT_EQ(withoutTable.text("Cancel (dialog)"), "Cancel");
}

TEST_F(LocalizationTest, AFaultyTableFallsBackToEnglishWithOneLogLine) {
    write("de.json", R"({"Quit %@": "%@ beend)");
    // Must exist before the Localization is built, so that a line logged while loading is counted
    // too.
    platform::LogCapture log;
    Localization german(folder, "de");
    EXPECT_EQ(german.text("Cancel (dialog)"), "Cancel");
    EXPECT_EQ(german.text("Quit %@"), "Quit %@");
    EXPECT_EQ(log.messages().size(), 1u);
}

TEST(Localization, TheShippedEnglishTableNamesTheDialogAndAppearanceTexts) {
    Localization english(fs::path(FENWARDEN_SOURCE_DIR) / "Resources" / "Localization", "en");
    // A missing entry would return the key with its parenthesized suffix, so each comparison also
    // proves that the entry exists.
    EXPECT_EQ(english.text("Cancel (dialog)"), "Cancel");
    EXPECT_EQ(english.text("As in the System (appearance)"), "As in the System");
    EXPECT_EQ(english.text("Light (appearance)"), "Light");
    EXPECT_EQ(english.text("Dark (appearance)"), "Dark");
}

TEST(LocalizedFormat, FillsPlaceholders) {
    struct Case {
        const char* format;
        std::vector<FormatArgument> arguments;
        const char* filled;
    };
    // A placeholder without an argument stays as written: one argument turns "%@ and %@" into "one
    // and %@". Positions count from one, so %0$@ stays, as does %5$@ with two arguments. The
    // letter does not restrict the argument's type, and surplus arguments are ignored.
    const std::vector<Case> cases = {
        {"Quit %@", {"Fenwarden"}, "Quit Fenwarden"},
        {"%1$@ and %2$@", {"one", "two"}, "one and two"},
        {"%2$@ before %1$@", {"one", "two"}, "two before one"},
        {"%lld sites, %ld lists, %d days", {1234567, -2, 0}, "1234567 sites, -2 lists, 0 days"},
        {"%1$lld of %2$d", {3, 40}, "3 of 40"},
        {"100%% sure", {}, "100% sure"},
        {"%@ and %@", {"one"}, "one and %@"},
        {"50%", {}, "50%"},
        {"%5$@ missing", {"one", "two"}, "%5$@ missing"},
        {"%0$@ is no position", {"one"}, "%0$@ is no position"},
        {"%@ given a number", {42}, "42 given a number"},
        {"%d given a text", {"seven"}, "seven given a text"},
        {"%s and %x are not ours", {"one"}, "%s and %x are not ours"},
        {"", {"unused"}, ""},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(localizedFormat(row.format, std::span<const FormatArgument>(row.arguments)), row.filled)
            << row.format;
    }
    EXPECT_EQ(localizedFormat("%@ blocked %lld times", std::string("curl"), 3), "curl blocked 3 times");
}
