/*
 * Runs the feed on the fixture's test time and counts what it asks of a recording bridge. An
 * update with a new state asks at once, then the feed ticks every ten seconds, with addresses on
 * each third tick. The tests tell apart ticks that pass uncounted, while the window is hidden,
 * from ticks that count although no bridge is there.
 */
#include "Fenwarden/StatisticsPage/StatisticsFeed.h"

#include "StatisticsFixture.h"

namespace fenwarden::statstest {
namespace {

class CountingRequests final : public TrafficRequests {
public:
    bool settingsWindowVisible() const override { return visible; }
    void loadTraffic() override { ++traffic; }
    void loadAddresses(const TrafficReport::Span& span) override { spans.push_back(span.key()); }

    bool visible = true;
    int traffic = 0;
    std::vector<std::string> spans;
};

class StatisticsFeedTest : public StatisticsTest {
protected:
    // The first field is a key made of the span and both flags, so two calls with equal arguments
    // give equal states. The span must parse, as the result is dereferenced unchecked.
    static StatisticsFeed::State state(std::string span, bool addresses = true, bool shown = true) {
        auto parsed = TrafficReport::Span::parse(span);
        return {span + (addresses ? " on" : " off") + (shown ? " shown" : ""), *parsed, addresses, shown};
    }

    std::shared_ptr<CountingRequests> requests = std::make_shared<CountingRequests>();
    // A second owner of the recorder: a test can reset it to take the bridge away and still read
    // the counts.
    std::shared_ptr<TrafficRequests> bridge = requests;
    StatisticsFeed feed{[this] { return bridge; }};
};

TEST_F(StatisticsFeedTest, AsksForBothAtOnceThenTrafficEveryTenSecondsAndAddressesEveryThirty) {
    feed.update(state("7"));
    time.settle();
    EXPECT_EQ(requests->traffic, 1);
    EXPECT_EQ(requests->spans, std::vector<std::string>{"7"});
    time.advance(10);
    time.advance(10);
    EXPECT_EQ(requests->traffic, 3);
    EXPECT_EQ(requests->spans.size(), 1u);
    time.advance(10);
    EXPECT_EQ(requests->traffic, 4);
    EXPECT_EQ(requests->spans.size(), 2u);
}

TEST_F(StatisticsFeedTest, HiddenTicksAskNothingAndDoNotCount) {
    feed.update(state("7"));
    time.settle();
    requests->visible = false;
    // Five ticks pass hidden. Had they counted, addresses would be due before three more visible
    // ticks.
    time.advance(50);
    EXPECT_EQ(requests->traffic, 1);
    requests->visible = true;
    time.advance(10);
    time.advance(10);
    EXPECT_EQ(requests->traffic, 3);
    EXPECT_EQ(requests->spans.size(), 1u) << "the third visible tick is yet to come";
    time.advance(10);
    EXPECT_EQ(requests->spans.size(), 2u);
}

TEST_F(StatisticsFeedTest, AChangeAsksAtOnceAndAnEqualStateChangesNothing) {
    feed.update(state("7"));
    time.advance(5);
    feed.update(state("7"));
    time.advance(4);
    EXPECT_EQ(requests->traffic, 1);
    feed.update(state("2026-12-14"));
    time.settle();
    EXPECT_EQ(requests->traffic, 2);
    EXPECT_EQ(requests->spans, (std::vector<std::string>{"7", "2026-12-14"}));
    // The first run's next tick was due one second after the change, well within these nine
    // seconds.
    time.advance(9);
    EXPECT_EQ(requests->traffic, 2) << "the earlier run's tick was cancelled";
    time.advance(1);
    EXPECT_EQ(requests->traffic, 3);
}

TEST_F(StatisticsFeedTest, NotShownOrStoppedAsksNothing) {
    feed.update(state("7", true, false));
    time.advance(60);
    EXPECT_EQ(requests->traffic, 0);
    feed.update(state("7"));
    time.settle();
    feed.stop();
    time.advance(60);
    EXPECT_EQ(requests->traffic, 1);
}

TEST_F(StatisticsFeedTest, AddressesOffAsksForTrafficOnly) {
    feed.update(state("30", false));
    time.advance(60);
    // One request at the start and one at each of six ticks.
    EXPECT_EQ(requests->traffic, 7);
    EXPECT_TRUE(requests->spans.empty());
}

TEST_F(StatisticsFeedTest, WithoutABridgeTicksStillCount) {
    bridge.reset();
    feed.update(state("7"));
    time.settle();
    time.advance(10);
    bridge = requests;
    time.advance(10);
    EXPECT_EQ(requests->traffic, 1);
    EXPECT_TRUE(requests->spans.empty()) << "the third tick is no multiple of three";
}

}  // namespace
}  // namespace fenwarden::statstest
