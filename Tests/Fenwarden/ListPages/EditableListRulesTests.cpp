#include <gtest/gtest.h>

#include <limits>

#include "Fenwarden/ListPages/EditableListRules.h"

namespace fenwarden::testing {
namespace {

using namespace EditableListRules;

constexpr double unlimited = std::numeric_limits<double>::infinity();

TEST(EditableListRulesTest, BuiltRows) {
    struct Case {
        const char* name;
        size_t count;
        double rowHeight, most, top;
        Built expected;
    };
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

TEST(EditableListRulesTest, TheOffsetIsRecordedOnlyWhenTheFirstVisibleRowChanges) {
    struct Case {
        double top, reported, expected;
    };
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
    EXPECT_EQ(revealIndex(ids, {"c", "b"}), 1u) << "the first in list order";
    EXPECT_EQ(revealIndex(ids, {"d"}), std::nullopt) << "not arrived yet";
}

}  // namespace
}  // namespace fenwarden::testing
