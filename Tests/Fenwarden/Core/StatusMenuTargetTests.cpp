/*
 * Checks the two-way mapping between menu selectors and their texts, and the helpers that test an
 * optional bool. Each selector is turned into text and back, so two selectors sharing one text
 * would fail.
 */
#include "Fenwarden/Core/StatusMenuTarget.h"

#include <gtest/gtest.h>

namespace fenwarden {
namespace {

TEST(StatusMenuTargetTest, SelectorsInDeclarationOrder) {
    using Selector = StatusMenuTarget::Selector;
    EXPECT_EQ(StatusMenuTarget::text(Selector::allowSite), "allowSite:");
    EXPECT_EQ(StatusMenuTarget::text(Selector::signIntoNetwork), "signIntoNetwork:");
    EXPECT_EQ(StatusMenuTarget::text(Selector::exemptFromLauncher), "exemptFromLauncher:");
    EXPECT_EQ(StatusMenuTarget::text(Selector::continueSetup), "continueSetup:");
    // The cast relies on the selectors being numbered from 0 to selectorCount - 1 without gaps.
    for (std::size_t index = 0; index < StatusMenuTarget::selectorCount; ++index) {
        const auto selector = static_cast<Selector>(index);
        EXPECT_EQ(StatusMenuTarget::selector(StatusMenuTarget::text(selector)), selector);
    }
    // The closing colon is part of the text.
    EXPECT_FALSE(StatusMenuTarget::selector("allowSite"));
    EXPECT_FALSE(StatusMenuTarget::selector(""));
}

TEST(StatusMenuTargetTest, AbsentBoolIsNeitherTrueNorFalse) {
    EXPECT_TRUE(isTrue(true));
    EXPECT_FALSE(isFalse(true));
    EXPECT_TRUE(isFalse(false));
    EXPECT_FALSE(isTrue(false));
    // An absent value answers no to both questions, so !isTrue(x) does not mean isFalse(x).
    EXPECT_FALSE(isTrue(std::nullopt));
    EXPECT_FALSE(isFalse(std::nullopt));
}

}  // namespace
}  // namespace fenwarden
