#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "Fenwarden/StatusMenu/StatusMenuState.h"
#include "Platform/Dispatch/ManualTimeScope.h"
#include "Platform/Text/Text.h"

namespace fenwarden {
namespace {

// Every user-perceived character is `each` points wide; counts its calls.
struct FakeWidth {
    double each = 10;
    int calls = 0;

    StatusMenu::TextWidth function() {
        return [this](std::string_view text) {
            ++calls;
            return each * double(platform::text::graphemes(text).size());
        };
    }
};

TEST(MenuTextTest, CutTextCountsUserPerceivedCharacters) {
    struct Case {
        std::string text;
        size_t count;
        bool middle;
        std::string cut;
    };
    const Case cases[] = {
        {"abcdefghij", 5, true, "abc…ij"},
        {"abcdefghij", 4, true, "ab…ij"},
        {"abcdefghij", 3, false, "abc…"},
        {"abcdefghij", 1, true, "a…"},
        // A combining mark and a flag each stay whole.
        {"e\u0301tude", 2, false, "e\u0301t…"},
        {"🇩🇪🇫🇷🇮🇹", 2, true, "🇩🇪…🇮🇹"},
        {"שלום עולם", 3, false, "שלו…"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StatusMenu::cutText(c.text, c.count, c.middle), c.cut) << c.text << " " << c.count;
    }
}

TEST(MenuTextTest, FitTextKeepsWhatFitsAndCutsTheRestByBisection) {
    FakeWidth width;
    // Exactly as wide as the room: whole, after one measurement.
    EXPECT_EQ(StatusMenu::fitText("abcdefghij", width.function(), false, 100), "abcdefghij");
    EXPECT_EQ(width.calls, 1);
    // One or two characters too wide: the first and "…".
    EXPECT_EQ(StatusMenu::fitText("ab", width.function(), true, 5), "a…");
    EXPECT_EQ(StatusMenu::fitText("a", width.function(), false, 5), "a…");
    // Nothing fits: still one character.
    EXPECT_EQ(StatusMenu::fitText("abcdefghij", width.function(), false, 0), "a…");

    EXPECT_EQ(StatusMenu::fitText("abcdefghij", width.function(), false, 60), "abcde…");
    EXPECT_EQ(StatusMenu::fitText("news.example.com", width.function(), true, 90), "news….com");
    // Widths are raised to whole points before they are compared.
    FakeWidth fractional{.each = 9.95};
    EXPECT_EQ(StatusMenu::fitText("abcdefghij", fractional.function(), false, 99), "abcdefgh…");
}

TEST(MenuTextTest, FitTextMeasuresAboutLogTwoTimes) {
    FakeWidth width;
    const std::string text(1000, 'x');
    const std::string fitted = StatusMenu::fitText(text, width.function(), true, 333);
    EXPECT_EQ(fitted, std::string(16, 'x') + "…" + std::string(16, 'x'));
    // The whole text once, then one measurement a halving of 998 counts.
    EXPECT_LE(width.calls, 1 + 10);
}

TEST(MenuTextTest, AgeText) {
    platform::ManualTimeScope time;
    const platform::Date now = platform::now();
    const std::pair<double, std::string> cases[] = {
        {0, "just now"}, {59.9, "just now"},  {60, "1 min ago"},   {3599, "59 min ago"},
        {3600, "1 h ago"},    {90000, "25 h ago"}, {-120, "just now"},
    };
    for (const auto& [ago, text] : cases) {
        EXPECT_EQ(StatusMenu::ageText(now.adding(-ago)), text) << ago;
    }
}

TEST(MenuTextTest, BlockTitleGivesTheProgramTheRoomLeft) {
    platform::ManualTimeScope time;
    FakeWidth menuFont;
    FakeWidth smallFont{.each = 5};
    BlockRecord record{.time = platform::now(), .target = "example.com", .app = std::string(100, 'x')};

    EXPECT_EQ(StatusMenu::blockTitle(record, menuFont.function(), smallFont.function()),
              (StatusMenu::BlockTitle{"example.com", " · just now"}));

    // 340 − 130 for the target and two spaces − 55 for the age leaves 155.
    record.appKnown = true;
    EXPECT_EQ(StatusMenu::blockTitle(record, menuFont.function(), smallFont.function()),
              (StatusMenu::BlockTitle{"example.com  ", std::string(30, 'x') + "… · just now"}));

    // A long target is cut in the middle to 190 points; the program keeps
    // at least 40.
    FakeWidth wideFont{.each = 20};
    FakeWidth wideSmall{.each = 10};
    record.target = "a-very-long-name.example.com";
    EXPECT_EQ(StatusMenu::blockTitle(record, wideFont.function(), wideSmall.function()),
              (StatusMenu::BlockTitle{"a-ve….com  ", "xxx… · just now"}));
}

}  // namespace
}  // namespace fenwarden
