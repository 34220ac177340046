#include "FenwardenFilter/FilterState/AnswerWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Dispatch/ManualTimeScope.h"
#include "Platform/Time/Clock.h"

using fenwarden::AnswerWait;

namespace {

class AnswerWaitTest : public testing::Test {
protected:
    double uptime() const { return platform::Clock::current().uptime(); }

    // Registers an entry for `program` whose waiting test answers `stillWaits[id]`
    // (true until set otherwise) and whose settle counts in `settles`.
    bool hold(const std::string& program, double since) {
        const int64_t id = ++registrations;
        const bool stored = wait->hold(
            program, since, [this, id] { return !doneWaiting.contains(id); },
            [this, id] {
                ++settles[id];
                order.push_back(id);
            });
        return stored;
    }
    bool hold(const std::string& program) { return hold(program, uptime()); }

    platform::ManualTimeScope time;
    std::shared_ptr<AnswerWait> wait = std::make_shared<AnswerWait>();
    int64_t registrations = 0;
    std::set<int64_t> doneWaiting;
    std::map<int64_t, int> settles;
    std::vector<int64_t> order;
};

TEST_F(AnswerWaitTest, HoldsAtMostSixtyFourEntriesInAll) {
    for (int i = 0; i < 63; ++i) ASSERT_TRUE(hold("program " + std::to_string(i)));
    EXPECT_TRUE(hold("program 63"));  // the 64th still fits
    EXPECT_FALSE(hold("program 64"));
    EXPECT_EQ(wait->heldIDs().size(), 64u);
    EXPECT_TRUE(settles.empty());
}

TEST_F(AnswerWaitTest, HoldsAtMostSixteenEntriesPerProgram) {
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(hold("com.example.vpn"));
    EXPECT_FALSE(hold("com.example.vpn"));
    EXPECT_TRUE(hold("com.example.other"));
    // Program keys compare exactly.
    EXPECT_TRUE(hold("com.example.VPN"));
}

TEST_F(AnswerWaitTest, ASettledEntryMakesRoomForItsProgramAgain) {
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(hold("com.example.vpn"));
    doneWaiting.insert(3);
    wait->recheck();
    EXPECT_EQ(settles[3], 1);
    EXPECT_TRUE(hold("com.example.vpn"));
}

TEST_F(AnswerWaitTest, AnEntryThatKeepsWaitingIsSettledOnceByItsExpiryCheck) {
    time.advance(50);
    ASSERT_TRUE(hold("com.example.vpn"));
    time.advance(120.09);
    EXPECT_TRUE(settles.empty());
    time.advance(0.01);  // 120.1 s after the hold
    EXPECT_EQ(settles[1], 1);
    EXPECT_TRUE(wait->heldIDs().empty());
    time.advance(500);
    wait->recheck();
    wait->expire(uptime());
    EXPECT_EQ(settles[1], 1);
}

TEST_F(AnswerWaitTest, AnEntryExactlyOneHundredTwentySecondsOldHasExpired) {
    ASSERT_TRUE(hold("a", 10));
    ASSERT_TRUE(hold("b", 10.5));
    wait->expire(130);
    EXPECT_EQ(order, std::vector<int64_t>{1});
    EXPECT_EQ(wait->heldIDs(), std::vector<int64_t>{2});
}

TEST_F(AnswerWaitTest, AnEarlierCheckTakesALaterEntryOnceItIsOldEnough) {
    ASSERT_TRUE(hold("a", uptime()));
    time.advance(10);
    // Registered as if 10 s earlier: the first entry's check (110.1 s from now) finds it 120.1 s old.
    ASSERT_TRUE(hold("b", uptime() - 10));
    time.advance(110.1);
    EXPECT_EQ(order, (std::vector<int64_t>{1, 2}));
    time.advance(10);  // the second entry's own check finds nothing more
    EXPECT_EQ(settles[2], 1);
}

TEST_F(AnswerWaitTest, RecheckSettlesOnlyTheEntriesThatNoLongerWait) {
    wait->recheck();  // nothing held: nothing happens
    for (const char* program : {"a", "b", "c"}) ASSERT_TRUE(hold(program));
    wait->recheck();
    EXPECT_TRUE(settles.empty());
    EXPECT_EQ(wait->heldIDs(), (std::vector<int64_t>{1, 2, 3}));

    doneWaiting.insert(2);
    wait->recheck();
    EXPECT_EQ(order, std::vector<int64_t>{2});
    EXPECT_EQ(wait->heldIDs(), (std::vector<int64_t>{1, 3}));
}

TEST_F(AnswerWaitTest, ARecheckAndAnExpiryRacingForAnEntrySettleItOnce) {
    // The waiting test runs outside the lock; an expiry that takes the entry
    // meanwhile leaves the recheck nothing to settle.
    ASSERT_TRUE(wait->hold(
        "a", 0,
        [this] {
            wait->expire(120);
            return false;
        },
        [this] { ++settles[1]; }));
    wait->recheck();
    EXPECT_EQ(settles[1], 1);
    EXPECT_TRUE(wait->heldIDs().empty());
}

TEST_F(AnswerWaitTest, SettleStepsMayHoldAgainWithoutDeadlock) {
    // `settle` runs with the lock released: a settle that registers anew is fine.
    std::atomic<bool> heldAgain = false;
    ASSERT_TRUE(wait->hold("a", uptime(), [] { return false; },
                           [this, &heldAgain] { heldAgain = hold("a"); }));
    wait->recheck();
    EXPECT_TRUE(heldAgain);
    EXPECT_EQ(wait->heldIDs(), std::vector<int64_t>{2});
}

TEST_F(AnswerWaitTest, AnExpiryCheckOfAFreedWaitDoesNothing) {
    ASSERT_TRUE(hold("a"));
    wait.reset();
    time.advance(121);
    EXPECT_TRUE(settles.empty());
}

}  // namespace
