/*
 * Checks the arithmetic behind a scrolled list without making any widgets. Most of it concerns
 * which rows to build for a given offset, with rows of one height or of their own heights. The
 * rest covers when a new offset is worth recording, how a marker's index is kept within the rows
 * and which row to reveal.
 */
#include <gtest/gtest.h>

#include <limits>

#include "Fenwarden/ListPages/EditableListRules.h"

namespace fenwarden::testing {
namespace {

using namespace EditableListRules;

// No total height reaches this limit, so the list never scrolls and all its rows are built.
constexpr double unlimited = std::numeric_limits<double>::infinity();

TEST(EditableListRulesTest, BuiltRows) {
    struct Case {
        const char* name;
        size_t count;
        double rowHeight, most, top;
        Built expected;
    };
    // Expected are the total height, the shown height, whether it scrolls, the first built row and
    // the one past the last. At 1800 the view ends at 2160 and covers rows 50 to 59; six spare
    // rows on each side give 44 to 66. At 1820 it also cuts row 60, which gives 67. Offsets
    // outside the list are brought back to its ends.
    const std::vector<Case> cases{
        {"empty", 0, 36, 360, 0, {0, 0, false, 0, 0}},
        {"empty without a limit", 0, 60, unlimited, 0, {0, 0, false, 0, 0}},
        {"rows that fit", 5, 36, 360, 0, {180, 180, false, 0, 5}},
        {"rows that just fit", 10, 36, 360, 0, {360, 360, false, 0, 10}},
        {"no limit", 40, 60, unlimited, 0, {2400, 2400, false, 0, 40}},
        {"top", 1000, 36, 360, 0, {36000, 360, true, 0, 16}},
        {"row 50 at the top", 1000, 36, 360, 1800, {36000, 360, true, 44, 66}},
        {"within row 50", 1000, 36, 360, 1820, {36000, 360, true, 44, 67}},
        {"the end", 1000, 36, 360, 35640, {36000, 360, true, 984, 1000}},
        {"past the end", 1000, 36, 360, 99999, {36000, 360, true, 984, 1000}},
        {"above the top", 1000, 36, 360, -50, {36000, 360, true, 0, 16}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(builtRows(test.count, test.rowHeight, test.most, test.top), test.expected);
    }
}

TEST(EditableListRulesTest, RowsOfTheirOwnHeightsAreBuiltAsRowsOfOneHeightAre) {
    // Equal heights given one by one build what one height builds.
    const auto each = RowHeights::each(std::vector<double>(1000, 36));
    for (const double top : {-50.0, 0.0, 1800.0, 1820.0, 35640.0, 99999.0}) {
        SCOPED_TRACE(top);
        EXPECT_EQ(builtRows(each, 360, top), builtRows(1000, 36, 360, top));
    }
    // Tall rows among short ones: rows 0…9 are 20 high, 10…19 are 100.
    std::vector<double> heights(10, 20);
    heights.resize(20, 100);
    const auto mixed = RowHeights::each(heights);
    struct Case {
        const char* name;
        double most, top;
        Built expected;
    };
    // These use one spare row. At 190 the view ends at 290 and touches rows 9 and 10, so 8 to 12
    // are built. The offset 5000 is brought back to 1200 - 100 = 1100, where row 19 begins.
    const std::vector<Case> cases{
        {"the short rows", 100, 0, {1200, 100, true, 0, 6}},
        {"where they meet", 100, 190, {1200, 100, true, 8, 12}},
        {"inside a tall row", 100, 450, {1200, 100, true, 11, 15}},
        {"the end", 100, 5000, {1200, 100, true, 18, 20}},
        {"no limit", unlimited, 0, {1200, 1200, false, 0, 20}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(builtRows(mixed, test.most, test.top, 1), test.expected);
    }
    EXPECT_EQ(mixed.top(10), 200);
    EXPECT_EQ(mixed.rowAt(199.9), 9u);
    EXPECT_EQ(mixed.rowAt(200), 10u);
    // Row 10 spans 200 to 300, so the next row to start after 201 is row 11.
    EXPECT_EQ(mixed.rowFrom(201), 11u);
    // No rows still gives 0, so the answer is not a valid index by itself.
    EXPECT_EQ(RowHeights::each({}).rowAt(10), 0u);
}

TEST(EditableListRulesTest, TheOffsetIsRecordedOnlyWhenTheFirstVisibleRowChanges) {
    struct Case {
        double top, reported, expected;
    };
    // Rows are 36 high. 1800 and 1830 both lie in row 50, so the old offset is kept; 1799 lies in
    // row 49 and is recorded as it is, not rounded to that row's top.
    const std::vector<Case> cases{
        {0, 10, 0},       // within row 0
        {0, 35.9, 0},
        {0, 36, 36},      // row 1 comes to the top
        {1800, 1830, 1800},
        {1800, 1799, 1799},
        {1830, 0, 0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(::testing::Message() << test.top << " → " << test.reported);
        EXPECT_EQ(recordedTop(test.top, test.reported, 36), test.expected);
    }
}

TEST(EditableListRulesTest, MarkerAndReveal) {
    EXPECT_EQ(markerIndex(0, 0), 0u);
    EXPECT_EQ(markerIndex(7, 10), 7u);
    EXPECT_EQ(markerIndex(12, 10), 9u) << "rows removed since: the last row";

    const std::vector<std::string> ids{"a", "b", "c"};
    EXPECT_EQ(revealIndex(ids, {}), std::nullopt);
    // The order of the list decides, not that of the set: b stands at 1, before c at 2.
    EXPECT_EQ(revealIndex(ids, {"c", "b"}), 1u) << "the first in list order";
    EXPECT_EQ(revealIndex(ids, {"d"}), std::nullopt) << "not arrived yet";
}

}  // namespace
}  // namespace fenwarden::testing
