/*
 * Flow tables are filled under a manual clock and then pushed past their size to see which entries
 * go. A table is built with its greatest size and the age in seconds at which an entry is stale.
 * Pruning happens when a new key meets a full table: stale entries go first, and if that makes no
 * room, insert keeps the newest half while add refuses the key. Refreshing a known key needs no
 * room, so it works in a full table too.
 */
#include "FenwardenFilter/FlowFilter/FlowTable.h"

#include <gtest/gtest.h>

#include <vector>

#include "Platform/Dispatch/ManualTimeScope.h"
#include "Platform/Time/Clock.h"

using fenwarden::FlowTable;
using platform::UUID;

namespace {

double uptime() {
    return platform::Clock::current().uptime();
}

// Stores `count` new flows, one every `spacing` seconds of uptime, and answers
// their identifiers, oldest first.
template <typename Table>
std::vector<UUID> fill(Table& table, platform::ManualTimeScope& time, size_t count, double spacing = 0.001) {
    // The clock moves on after each insert, the last one included, so no two entries share a time
    // and the newest is already `spacing` seconds old on return. With the default spacing 4096
    // entries span about 4.1 seconds, far below the 120 at which they turn stale.
    std::vector<UUID> ids;
    for (size_t i = 0; i < count; ++i) {
        ids.push_back(UUID::random());
        table.insert(static_cast<int>(i), ids.back(), uptime());
        time.advance(spacing);
    }
    return ids;
}

class FlowTableTest : public testing::Test {
protected:
    platform::ManualTimeScope time;
    FlowTable<int> table{4096, 120};
};

TEST_F(FlowTableTest, RefreshingAKeyInAFullTableChangesNoOtherEntry) {
    auto ids = fill(table, time, 4096);
    // The second entry is the one to watch: it would be among the first to go if the refresh
    // pruned the table.
    double before = table.entries.at(ids[1]).since;
    table.insert(-1, ids[0], uptime());
    EXPECT_EQ(table.entries.size(), 4096u);
    EXPECT_EQ(table.entries.at(ids[0]).value, -1);
    EXPECT_EQ(table.entries.at(ids[0]).since, uptime());
    EXPECT_EQ(table.entries.at(ids[1]).since, before);
}

TEST_F(FlowTableTest, ANewKeyInAFullTableOfYoungEntriesKeepsTheNewestHalf) {
    auto ids = fill(table, time, 4096);
    auto newcomer = UUID::random();
    table.insert(4096, newcomer, uptime());
    // Half of 4096 is 2048, and the newcomer makes 2049. The cut lies between ids[2047] and
    // ids[2048].
    ASSERT_EQ(table.entries.size(), 2049u);
    EXPECT_TRUE(table.entries.count(newcomer));
    for (size_t i = 0; i < 2048; ++i) EXPECT_FALSE(table.entries.count(ids[i])) << i;
    for (size_t i = 2048; i < 4096; ++i) EXPECT_TRUE(table.entries.count(ids[i])) << i;
}

TEST_F(FlowTableTest, ANewKeyInAFullTableDropsOnlyTheStaleEntriesWhenThatMakesRoom) {
    auto old = fill(table, time, 10);
    time.advance(120);
    fill(table, time, 4086);
    table.insert(0, UUID::random(), uptime());
    // The 10 old entries and 4086 young ones fill the table. Dropping the 10 makes room, so the
    // halving does not run: 4086 + 1 = 4087.
    EXPECT_EQ(table.entries.size(), 4087u);
    for (const auto& id : old) EXPECT_FALSE(table.entries.count(id));
}

TEST_F(FlowTableTest, AnEntryExactlyStaleSecondsOldIsDropped) {
    FlowTable<int> small(2, 120);
    auto oldest = UUID::random();
    auto younger = UUID::random();
    small.insert(1, oldest, 1000);
    small.insert(2, younger, 1000.001);
    // At 1120 the first entry is exactly 120 seconds old and goes; the second is 119.999 seconds
    // old and stays.
    small.insert(3, UUID::random(), 1120);
    EXPECT_FALSE(small.entries.count(oldest));
    EXPECT_TRUE(small.entries.count(younger));
    EXPECT_EQ(small.entries.size(), 2u);
}

TEST_F(FlowTableTest, ATableBelowItsSizeTakesANewKeyWithoutPruningEvenWhenAllIsStale) {
    fill(table, time, 4095);
    time.advance(86400);
    table.insert(0, UUID::random(), uptime());
    // The 4096th entry still fits. Age alone removes nothing until a new key finds the table full.
    EXPECT_EQ(table.entries.size(), 4096u);
}

TEST(FlowTable, SiteFlowTablesRefuseANewKeyWhileFullOfEntriesYoungerThanADay) {
    platform::ManualTimeScope time;
    FlowTable<int> siteFlows(8192, 86400);
    auto ids = fill(siteFlows, time, 8192, 1);
    // Filling took 8192 seconds, so this puts the clock at 86399 seconds after the first insert.
    time.advance(86400 - 8192 - 1);  // the first entry is a second short of a day old
    auto refused = UUID::random();
    EXPECT_FALSE(siteFlows.add(0, refused, uptime()));
    EXPECT_EQ(siteFlows.entries.size(), 8192u);
    EXPECT_FALSE(siteFlows.entries.count(refused));

    EXPECT_TRUE(siteFlows.add(7, ids[5], uptime()));  // a known key is refreshed even when full
    EXPECT_EQ(siteFlows.entries.at(ids[5]).value, 7);

    time.advance(1);  // the first entry is now a day old
    auto taken = UUID::random();
    EXPECT_TRUE(siteFlows.add(0, taken, uptime()));
    // One entry went and one came. The second entry is 86399 seconds old here and stays, as one
    // second separates neighbours.
    EXPECT_EQ(siteFlows.entries.size(), 8192u);
    EXPECT_FALSE(siteFlows.entries.count(ids[0]));
    EXPECT_TRUE(siteFlows.entries.count(taken));
}

TEST(FlowTable, InsertTrimsASiteFlowTableToItsNewestHalfWhenNothingIsADayOld) {
    platform::ManualTimeScope time;
    FlowTable<int> pausedFlows(8192, 86400);
    auto ids = fill(pausedFlows, time, 8192, 1);
    pausedFlows.insert(0, UUID::random(), uptime());
    // Where add would refuse, insert makes room: 8192 / 2 = 4096 entries stay and the new one
    // makes 4097, so ids[4096] is the oldest kept.
    EXPECT_EQ(pausedFlows.entries.size(), 4097u);
    EXPECT_FALSE(pausedFlows.entries.count(ids[4095]));
    EXPECT_TRUE(pausedFlows.entries.count(ids[4096]));
}

TEST(FlowTable, ATableWithoutValuesRemembersIdentifiersAndTimes) {
    FlowTable<> naming(4096, 120);
    auto id = UUID::random();
    naming.insert({}, id, 5);
    EXPECT_EQ(naming.entries.at(id).since, 5);
    EXPECT_EQ(naming.most(), 4096u);
    EXPECT_EQ(naming.stale(), 120);
}

}  // namespace
