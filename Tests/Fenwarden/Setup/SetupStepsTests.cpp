/*
 * Pins the numbers of the setup's pages and the way a stored step is read back, since a setup that
 * resumes relies on both agreeing.
 */
#include <gtest/gtest.h>

#include "Fenwarden/Setup/SetupSteps.h"

namespace fenwarden::testing {
namespace {

using platform::DefaultsValue;

TEST(SetupStepsTest, StepsFollowTheShownOrder) {
    EXPECT_EQ(SetupSteps::step(SetupPage::about), 1);
    EXPECT_EQ(SetupSteps::step(SetupPage::mode), 3);
    EXPECT_EQ(SetupSteps::step(SetupPage::connection), 4);
    EXPECT_EQ(SetupSteps::step(SetupPage::route), 5);
    EXPECT_EQ(SetupSteps::step(SetupPage::launch), 8);
    EXPECT_EQ(SetupSteps::step(SetupPage::complete), 9);
}

TEST(SetupStepsTest, SavedStepIsAStoredNumberClampedIntoTheSteps) {
    // Only numbers count: the text "3" gives step 1, not 3. Fractions are cut, so 2.5 gives 2, and
    // the result is held within 1 to 9. 1e300 fits no int64_t and still has to end at 9.
    const struct {
        std::optional<DefaultsValue> stored;
        int64_t step;
    } rows[] = {
        {std::nullopt, 1},
        {DefaultsValue("3"), 1},
        {DefaultsValue(true), 1},
        {DefaultsValue(false), 1},
        {DefaultsValue(0), 1},
        {DefaultsValue(-5), 1},
        {DefaultsValue(4), 4},
        {DefaultsValue(12), 9},
        {DefaultsValue(2.5), 2},
        {DefaultsValue(int64_t(1) << 40), 9},
        {DefaultsValue(1e300), 9},
    };
    for (const auto& row : rows) {
        // The unrelated entry shows that the step is looked up by its key and that other values
        // don't matter.
        DefaultsValue::Dictionary persisted{{"other", DefaultsValue(7)}};
        if (row.stored) persisted.emplace("setupStep", *row.stored);
        EXPECT_EQ(SetupSteps::savedStep(persisted), row.step) << (row.stored ? "stored" : "absent");
    }
}

}  // namespace
}  // namespace fenwarden::testing
