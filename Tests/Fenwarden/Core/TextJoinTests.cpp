/*
 * Checks how lists and sentences are joined into shown text and how notification identifiers are
 * built from site identifiers.
 */
#include "Fenwarden/Core/Texts.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using fenwarden::joinList;
using fenwarden::joinSentences;

TEST(TextJoinTest, ListsSentencesAndNotificationIdentifiers) {
    struct ListCase {
        std::vector<std::string> items;
        const char* joined;
    };
    // The pattern joins only the last two items and a comma joins those before: three items give
    // "Germany, Netherlands or France". A single item comes back unchanged, percent sign included.
    const std::vector<ListCase> lists = {
        {{}, ""},
        {{"Germany"}, "Germany"},
        {{"100%"}, "100%"},
        {{"Germany", "France"}, "Germany or France"},
        {{"Germany", "Netherlands", "France"}, "Germany, Netherlands or France"},
    };
    for (const auto& [items, joined] : lists) EXPECT_EQ(joinList(items, "%1$@ or %2$@"), joined);
    EXPECT_EQ(joinList({"a", "b", "c"}, "%1$@ and %2$@"), "a, b and c");

    const std::vector<std::string> sentences = {"Checked.", "All well."};
    // The next call names no language, and its expected space fits English.
    EXPECT_EQ(fenwarden::appLanguage(), "en");
    EXPECT_EQ(joinSentences(sentences), "Checked. All well.");
    EXPECT_EQ(joinSentences(sentences, "en"), "Checked. All well.");
    // Japanese and Chinese sentences follow each other without a space.
    EXPECT_EQ(joinSentences(sentences, "ja"), "Checked.All well.");
    EXPECT_EQ(joinSentences(sentences, "zh-Hans"), "Checked.All well.");
    EXPECT_EQ(joinSentences({}, "en"), "");

    const auto site = *platform::UUID::fromString("0f8e2c4a-1b3d-4e5f-8a9b-0c1d2e3f4a5b");
    EXPECT_EQ(fenwarden::siteNotificationIDs({site}),
              std::vector<std::string>{"ip-0F8E2C4A-1B3D-4E5F-8A9B-0C1D2E3F4A5B"});
    EXPECT_TRUE(fenwarden::siteNotificationIDs({}).empty());
}
