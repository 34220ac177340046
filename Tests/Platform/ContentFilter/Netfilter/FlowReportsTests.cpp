/*
 * Checks how FlowReports turns flow verdicts and conntrack entries into reports, under a clock the
 * tests advance. A flow is followed from its newFlow report on; dumps, asked for through
 * dumpDue(), bring its byte counts and may show that it is gone. The first sign of its end, be it
 * an event, a dump, a drop verdict or a new flow on its tuple, closes it with the last known
 * counts. Entries are read from kernel recordings or made by hand, and reports are reduced to an
 * event and two counts for comparison.
 */
#include "Platform/ContentFilter/Netfilter/FlowReports.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <linux/netfilter/nf_conntrack_tcp.h>

#include <filesystem>
#include <functional>
#include <string>

#include "BuildPaths.h"
#include "Platform/Dispatch/ManualTimeScope.h"
#include "Platform/Storage/Files.h"
#include "Platform/Time/Clock.h"

namespace messages = platform::ConntrackMessages;
using platform::FlowEngine;
using platform::FlowReports;
using platform::NEFilterAction;
using platform::NEFilterReport;
using platform::NEFilterReportEvent;
using platform::NEFilterReportFrequency;
using Event = NEFilterReportEvent;

namespace {

// An entry the kernel sent in a network namespace (Tests/Fixtures/Conntrack).
messages::Entry recorded(const std::string& name) {
    auto bytes = platform::readFile(std::filesystem::path(FENWARDEN_FIXTURES_DIR) / "Conntrack" / (name + ".bin"));
    EXPECT_TRUE(bytes);
    // The messages point into the bytes, which must outlive them.
    const auto datagram = bytes.value_or(platform::Bytes{});
    auto split = platform::netlink::splitMessages(datagram);
    auto entry = split.messages.empty() ? std::nullopt : messages::readEntry(split.messages.front());
    EXPECT_TRUE(entry) << name;
    // A fixture that cannot be read has already failed above; the empty entry lets the test go on
    // without reading an unset optional.
    return entry.value_or(messages::Entry{});
}

// The tuple is the same in each call, so two entries with different ids stand for two connections
// that used one tuple after another. Unset counts stand for a message that tells none.
messages::Entry entry(uint32_t id, std::optional<uint64_t> outbound, std::optional<uint64_t> inbound) {
    messages::Entry made;
    made.key.family = AF_INET;
    made.key.protocol = IPPROTO_UDP;
    made.key.local = {192, 0, 2, 10};
    made.key.remote = {198, 51, 100, 7};
    made.key.localPort = 40000;
    made.key.remotePort = 53;
    made.id = id;
    made.outboundBytes = outbound;
    made.inboundBytes = inbound;
    return made;
}

struct Seen {
    Event event;
    uint64_t outbound;
    uint64_t inbound;

    bool operator==(const Seen&) const = default;
};

// Lets a failed comparison print the event and counts instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    return out << "event " << static_cast<int>(seen.event) << " out " << seen.outbound << " in " << seen.inbound;
}

class FlowReportsTest : public testing::Test {
protected:
    // Follows a flow of `key` by a new-flow report.
    std::vector<Seen> follow(const FlowEngine::Key& key, NEFilterReportFrequency frequency,
                             std::shared_ptr<platform::NEFilterFlow> flow = nullptr) {
        // A test that later closes the flow by a verdict passes its own object, as that verdict
        // has to carry the same one.
        if (!flow) flow = newFlow();
        return seen(reports.verdict({key, {flow, NEFilterAction::allow, Event::newFlow}, frequency}));
    }
    std::vector<Seen> dump(const std::vector<messages::Entry>& entries) {
        // The dump is stamped with the manual clock's present time, so what counts as due or
        // missing depends on how far the test has advanced it.
        return seen(reports.dumped(entries, platform::Clock::current().uptime()));
    }
    static std::shared_ptr<platform::NEFilterFlow> newFlow() {
        // The facts are left empty: these tests tell flows apart by object and by key.
        return std::make_shared<platform::NEFilterSocketFlow>(platform::NEFilterSocketFlow::Facts{});
    }
    static std::vector<Seen> seen(const std::vector<NEFilterReport>& made) {
        std::vector<Seen> result;
        for (const auto& report : made) {
            result.push_back({report.event, report.bytesOutboundCount, report.bytesInboundCount});
        }
        return result;
    }

    // Comes before the reports object so that the manual clock is set up before it and outlives
    // it.
    platform::ManualTimeScope time;
    FlowReports reports;
};

}  // namespace

TEST_F(FlowReportsTest, ARecordedConnectionGetsStatisticsThenOneFlowClosed) {
    auto dumped = recorded("dump");
    // No entry has been read yet, so the first report has zero counts.
    EXPECT_EQ(follow(dumped.key, NEFilterReportFrequency::high), (std::vector<Seen>{{Event::newFlow, 0, 0}}));
    time.advance(0.5);
    // High frequency means one second: not due at 0.5, due at 1.
    EXPECT_FALSE(reports.dumpDue());
    time.advance(0.5);
    ASSERT_TRUE(reports.dumpDue());
    EXPECT_EQ(dump({dumped}), (std::vector<Seen>{{Event::statistics, 1216, 664}}));
    // Handing in a dump starts the interval again.
    EXPECT_FALSE(reports.dumpDue());
    // TIME_WAIT: both ends are done. The update tells no counts: the last ones go.
    EXPECT_EQ(seen(reports.event(recorded("time-wait"))), (std::vector<Seen>{{Event::flowClosed, 1216, 664}}));
    // The destroy message has counts of its own, 1320 and 716, but the flow is closed already and
    // they must not give a second report.
    EXPECT_EQ(seen(reports.event(recorded("tcp-destroy"))), std::vector<Seen>{}) << "closed once";
    time.advance(1);
    // An empty dump would close a flow that is still followed; here it finds none.
    EXPECT_EQ(dump({}), std::vector<Seen>{});
    EXPECT_EQ(reports.followedCount(), 0u);
}

TEST_F(FlowReportsTest, StatisticsComeAtTheVerdictsFrequency) {
    struct Case {
        NEFilterReportFrequency frequency;
        double interval;
    };
    for (auto row : {Case{NEFilterReportFrequency::high, 1}, Case{NEFilterReportFrequency::medium, 5},
                     Case{NEFilterReportFrequency::low, 30}}) {
        FlowReports fresh;
        auto live = entry(7, 100, 50);
        fresh.verdict({live.key, {newFlow(), NEFilterAction::allow, Event::newFlow}, row.frequency});
        // The second round shows that the interval starts over at each dump rather than running
        // out once.
        for (int round = 1; round <= 2; ++round) {
            time.advance(row.interval - 0.25);
            EXPECT_FALSE(fresh.dumpDue()) << row.interval;
            time.advance(0.25);
            ASSERT_TRUE(fresh.dumpDue()) << row.interval;
            // The counts are running totals: 100 in the first round and 200 in the second are
            // reported as they are, not as a difference.
            live.outboundBytes = 100 * round;
            auto made = seen(fresh.dumped({live}, platform::Clock::current().uptime()));
            EXPECT_EQ(made, (std::vector<Seen>{{Event::statistics, 100u * round, 50}})) << row.interval;
        }
    }
    FlowReports quiet;
    auto live = entry(7, 100, 50);
    quiet.verdict({live.key, {newFlow(), NEFilterAction::allow, Event::newFlow}, NEFilterReportFrequency::none});
    // Without a frequency the dump is due by resyncInterval instead, because a lost destroy event
    // would otherwise leave the flow followed for good.
    time.advance(FlowReports::resyncInterval - 1);
    EXPECT_FALSE(quiet.dumpDue());
    time.advance(1);
    ASSERT_TRUE(quiet.dumpDue()) << "a followed flow's end is looked for now and then";
    EXPECT_EQ(seen(quiet.dumped({live}, platform::Clock::current().uptime())), std::vector<Seen>{})
        << "no frequency, no statistics";
    EXPECT_FALSE(quiet.dumpDue());
    time.advance(FlowReports::resyncInterval);
    ASSERT_TRUE(quiet.dumpDue());
    // The counts come from the dump before, which was taken in although it gave no report.
    EXPECT_EQ(seen(quiet.dumped({}, platform::Clock::current().uptime())),
              (std::vector<Seen>{{Event::flowClosed, 100, 50}}))
        << "its end went untold";
    time.advance(FlowReports::resyncInterval);
    EXPECT_FALSE(quiet.dumpDue()) << "nothing followed, nothing to look for";
}

TEST_F(FlowReportsTest, AFollowedFlowClosesExactlyOnceWithItsLastCounts) {
    auto seenEntry = entry(7, 300, 200);
    // Higher counts than the dump's 300 and 200: a destroy that tells its own counts closes the
    // flow with those, 320 and 210.
    auto destroyed = entry(7, 320, 210);
    destroyed.destroyed = true;
    // Tells no counts, so closing falls back on the 300 and 200 from the dump.
    auto reset = entry(7, std::nullopt, std::nullopt);
    reset.key.protocol = IPPROTO_TCP;
    reset.tcpState = TCP_CONNTRACK_CLOSE;
    auto tcpSeen = seenEntry;
    tcpSeen.key.protocol = IPPROTO_TCP;
    // Same tuple, other id: the connection with id 7 must have ended for this one to exist.
    auto otherEntry = entry(8, 5, 5);
    // Same tuple and id, but 10 is below the 300 already seen. Counters of one connection do not
    // fall, so this is taken as another one, and its counts must not reach the old flow's report.
    auto countedBack = entry(7, 10, 10);
    struct Case {
        const char* name;
        messages::Entry first;  // seen in a dump before
        // Gets the followed flow, as the drop verdict has to name that object; the other ways to
        // close it go by tuple and entry.
        std::function<std::vector<Seen>(const std::shared_ptr<platform::NEFilterFlow>&)> closing;
        Seen closed;
        bool replaced = false;  // another flow is followed on the tuple after
    };
    const Case cases[] = {
        {"a destroy", seenEntry, [&](const auto&) { return seen(reports.event(destroyed)); },
         {Event::flowClosed, 320, 210}},
        {"a reset", tcpSeen, [&](const auto&) { return seen(reports.event(reset)); },
         {Event::flowClosed, 300, 200}},
        {"a drop verdict", seenEntry,
         [&](const auto& flow) {
             return seen(reports.verdict(
                 {seenEntry.key, {flow, NEFilterAction::drop, Event::flowClosed}, NEFilterReportFrequency::none}));
         },
         {Event::flowClosed, 300, 200}},
        {"missing from a dump (lost events)", seenEntry, [&](const auto&) { return dump({}); },
         {Event::flowClosed, 300, 200}},
        {"another entry on the tuple", seenEntry, [&](const auto&) { return seen(reports.event(otherEntry)); },
         {Event::flowClosed, 300, 200}},
        {"counters that went back", seenEntry, [&](const auto&) { return dump({countedBack}); },
         {Event::flowClosed, 300, 200}},
        {"a new flow on the tuple", seenEntry, [&](const auto&) { return follow(seenEntry.key, {}); },
         {Event::flowClosed, 300, 200}, true},
    };
    for (const auto& row : cases) {
        auto flow = newFlow();
        follow(row.first.key, NEFilterReportFrequency::none, flow);
        // The dump gives no statistics without a frequency, but it records the id and counts that
        // closing relies on. It also shows the flow's entry once, so a later dump without it
        // closes the flow at once, with no grace time.
        EXPECT_EQ(dump({row.first}), std::vector<Seen>{}) << row.name;
        auto made = row.closing(flow);
        ASSERT_FALSE(made.empty()) << row.name;
        // The first report is compared alone, since a new flow on the tuple adds its own newFlow
        // after the old flow's close.
        EXPECT_EQ(made.front(), row.closed) << row.name;
        // Whatever comes later, that flow is closed already.
        EXPECT_EQ(seen(reports.verdict({row.first.key, {flow, NEFilterAction::drop, Event::flowClosed}, {}})).size(),
                  0u)
            << row.name;
        EXPECT_EQ(reports.followedCount(), row.replaced ? 1u : 0u) << row.name;
        // With a replacement in place the tuple belongs to the new flow, and a destroy could
        // rightly close that one.
        if (!row.replaced) {
            EXPECT_EQ(seen(reports.event(destroyed)).size(), 0u) << row.name;
        }
    }
}

TEST_F(FlowReportsTest, AFlowJustFollowedIsNotClosedForMissingFromADump) {
    auto live = entry(7, 1, 1);
    follow(live.key, NEFilterReportFrequency::high);
    // One second makes the dump due but is within the grace time for a flow whose entry has not
    // been seen.
    time.advance(1);
    // Its entry may not carry the report bit yet.
    EXPECT_EQ(dump({}), std::vector<Seen>{});
    time.advance(FlowReports::missingGrace);
    // Past the grace time a missing entry does mean the end. No dump ever showed the flow, so it
    // closes with zero counts and not with the 1 and 1 of the unused entry.
    EXPECT_EQ(dump({}), (std::vector<Seen>{{Event::flowClosed, 0, 0}}));
}
