/*
 * Pins down two short-lived tables of the filter state: aliases, which count for an hour, and a
 * client's own names, which count for ten minutes. Aliases take their age from the fixture's
 * clock, moved by time.advance; own names take it from dates the caller passes, both on noting and
 * on asking. Each table also has a bound, and the tests go one entry past it and look at what is
 * left.
 */
#include "FilterStateFixture.h"
#include "Support/Numbered.h"

namespace fenwarden::testing {
namespace {

using testsupport::numbered;

using ShortMemoriesTest = FilterStateTest;

// The caller of a `Locked` member holds the lock; a test on one thread with
// no other caller stands in for that.

TEST_F(ShortMemoriesTest, AliasesAreRecentForAnHour) {
    state().noteAliasesLocked({"cdn.example", "edge.example"});
    time.advance(3599.9);
    EXPECT_TRUE(state().isRecentAlias("edge.example"));
    EXPECT_FALSE(state().isRecentAlias("other.example"));
    // 3599.9 + 0.1 makes 3600 s: at exactly an hour an alias is already too old.
    time.advance(0.1);
    EXPECT_FALSE(state().isRecentAlias("cdn.example"));
}

TEST_F(ShortMemoriesTest, AliasesPastTheBoundKeepTheLastHour) {
    for (int index = 0; index < 100; ++index) state().noteAliasesLocked({numbered("old", index)});
    time.advance(3600);
    for (int index = 0; index < 3996; ++index) state().noteAliasesLocked({numbered("recent", index)});
    // 4096 entries: no pruning yet, the old ones are merely stale.
    state().noteAliasesLocked({"one-more"});
    // A cut to the newest half, as in the next test, would have lost this one; dropping the 100
    // stale names is enough.
    EXPECT_TRUE(state().isRecentAlias("recent0"));
    EXPECT_TRUE(state().isRecentAlias("one-more"));

    EXPECT_FALSE(state().isRecentAlias("old0"));
}

TEST_F(ShortMemoriesTest, AliasesPastTheBoundAllRecentKeepTheNewestHalf) {
    // The 4097 entries span about 4 s, so none is stale. The newest 2048 stay: n2049 to n4096.
    for (int index = 0; index < 4097; ++index) {
        time.advance(0.001);
        state().noteAliasesLocked({numbered("n", index)});
    }
    EXPECT_FALSE(state().isRecentAlias("n2048"));
    EXPECT_TRUE(state().isRecentAlias("n2049"));
    EXPECT_TRUE(state().isRecentAlias("n4096"));
}

TEST_F(ShortMemoriesTest, ClientOwnNamesCountForTenMinutes) {
    const platform::Date noted{5000};
    state().noteClientOwnName("203.0.113.7", "443", "vpn.example", noted);
    EXPECT_TRUE(state().isClientOwnName("203.0.113.7", "443", "vpn.example", noted.adding(599)));
    // A question dated before the noting still counts; the age is -30 s here.
    EXPECT_TRUE(state().isClientOwnName("203.0.113.7", "443", "vpn.example", noted.adding(-30)));
    EXPECT_FALSE(state().isClientOwnName("203.0.113.7", "443", "vpn.example", noted.adding(600)));
    EXPECT_FALSE(state().isClientOwnName("203.0.113.7", "80", "vpn.example", noted));
}

TEST_F(ShortMemoriesTest, ClientOwnNamesPastTheBoundDropStaleOnesOrAll) {
    const platform::Date start{5000};
    for (int index = 0; index < 256; ++index) state().noteClientOwnName("a", std::to_string(index), "n", start);
    // 256 stale entries at 600 s: all go, the new one stays.
    state().noteClientOwnName("b", "1", "n", start.adding(600));
    // Asked at an age of 1 s, so the false comes from removal, not from age.
    EXPECT_FALSE(state().isClientOwnName("a", "0", "n", start.adding(1)));
    EXPECT_TRUE(state().isClientOwnName("b", "1", "n", start.adding(600)));

    for (int index = 0; index < 256; ++index) state().noteClientOwnName("c", std::to_string(index), "n", start);
    // All fresh and too many: the table starts over.
    state().noteClientOwnName("d", "1", "n", start.adding(1));
    EXPECT_FALSE(state().isClientOwnName("c", "0", "n", start.adding(1)));
    // The age is 0 for this entry, so again it must have been removed.
    EXPECT_FALSE(state().isClientOwnName("b", "1", "n", start.adding(600)));
    EXPECT_TRUE(state().isClientOwnName("d", "1", "n", start.adding(1)));
}

}  // namespace
}  // namespace fenwarden::testing
