/*
 * Checks a site exit and its verdicts as plain values: which verdicts refuse, and what makes two
 * of them equal. A verdict is its case plus a text, and an exit compares its name and both
 * verdicts.
 */
#include "FenwardenFilter/FilterBase/SiteExit.h"

#include <gtest/gtest.h>

using Verdict = fenwarden::SiteExit::Verdict;

TEST(SiteExit, OnlyTheVerdictsThatDoNotMeetTheConditionRefuse) {
    EXPECT_TRUE(Verdict::notMet("DE").refuses());
    // The case alone decides: an empty text refuses just as "DE" does.
    EXPECT_TRUE(Verdict::notMet("").refuses());
    EXPECT_TRUE(Verdict::notMetInTurn("DE, FR").refuses());
    EXPECT_FALSE(Verdict::met().refuses());
    EXPECT_FALSE(Verdict::pending().refuses());
    EXPECT_FALSE(Verdict::unmeasurable().refuses());
}

TEST(SiteExit, VerdictsAreEqualByCaseAndPayloadText) {
    EXPECT_EQ(Verdict::met(), Verdict::met());
    EXPECT_EQ(Verdict::notMet("DE"), Verdict::notMet("DE"));
    EXPECT_NE(Verdict::notMet("DE"), Verdict::notMet("FR"));
    // The same text under two cases still differs.
    EXPECT_NE(Verdict::notMet("DE"), Verdict::notMetInTurn("DE"));
    EXPECT_NE(Verdict::pending(), Verdict::unmeasurable());
    EXPECT_EQ(Verdict::notMetInTurn("DE, FR").text(), "DE, FR");
}

TEST(SiteExit, ExitsAreEqualFieldByField) {
    fenwarden::SiteExit exit{"example.org", Verdict::met(), Verdict::notMet("US")};
    EXPECT_EQ(exit, (fenwarden::SiteExit{"example.org", Verdict::met(), Verdict::notMet("US")}));
    // From here each line changes one field, so a field left out of the comparison would show.
    EXPECT_NE(exit, (fenwarden::SiteExit{"example.com", Verdict::met(), Verdict::notMet("US")}));
    EXPECT_NE(exit, (fenwarden::SiteExit{"example.org", Verdict::pending(), Verdict::notMet("US")}));
    EXPECT_NE(exit, (fenwarden::SiteExit{"example.org", Verdict::met(), Verdict::notMet("CA")}));
}
