/*
 * Checks when MeasuringSiteWatch measures and with what: retry delays, echo services, the repeat
 * after a network change, the periodic and look-up passes, and the interface used. Tests of
 * repeats first use the sites through exitOf(), clear the recorded calls, then change networks or
 * advance time and count the new calls. While holdServices is set, measurements stay running until
 * answerHeldServices() ends them, which makes the limit on parallel ones visible.
 */
#include <algorithm>

#include "SiteWatchFixture.h"

namespace fenwarden::testing {
namespace {

using Tables = MeasuringSiteWatch::Tables;

TEST(SiteMeasurementScheduling, RetryDelaysDoubleUpToOneMinute) {
    // From the first failure on the delay is 2^(failures - 1) seconds: 6 give 32, and 7 would give
    // 64 but are capped at 60. The second argument scales the capped value, so 0.8 gives at most
    // 48 s.
    const std::vector<std::pair<int, double>> cases{{0, 1},  {1, 1},  {2, 2},  {3, 4},  {4, 8},
                                                    {5, 16}, {6, 32}, {7, 60}, {8, 60}, {40, 60}};
    for (const auto& [failures, seconds] : cases) {
        EXPECT_DOUBLE_EQ(MeasuringSiteWatch::retryDelay(failures, 1), seconds) << failures;
        EXPECT_DOUBLE_EQ(MeasuringSiteWatch::retryDelay(failures, 0.8), seconds * 0.8) << failures;
    }
}

class SiteMeasurementSchedulingTest : public SiteWatchTest {
protected:
    size_t measuredCount() {
        std::lock_guard guard(neighbours->lock);
        return neighbours->measured.size();
    }
    // Ends the oldest held measurements, at most as many as there are. They leave the list before
    // they are answered, so measurements started by an answer stay held for a later call.
    void answerHeldServices(size_t count, const Outcome& outcome) {
        std::vector<MeasuringSiteWatch::OutcomeCompletion> answers;
        {
            std::lock_guard guard(neighbours->lock);
            count = std::min(count, neighbours->heldServices.size());
            answers.assign(neighbours->heldServices.begin(), neighbours->heldServices.begin() + count);
            neighbours->heldServices.erase(neighbours->heldServices.begin(), neighbours->heldServices.begin() + count);
        }
        // Runs without the lock: an answer can start the next measurement, and measure() takes the
        // same non-recursive mutex.
        for (auto& answer : answers) answer(outcome);
        time.settle();
    }
};

TEST_F(SiteMeasurementSchedulingTest, EchoCandidatesFollowTheSettingAndFailures) {
    watchSites({site("example.com", true, {"NL"})});
    exitOf("example.com");
    ASSERT_EQ(neighbours->races.size(), 2u);
    // The own address: each service on its own, 2 s apart, past the tunnels.
    EXPECT_EQ(neighbours->races[0].lists, (std::vector<std::vector<std::string>>{{"Amazon"}, {"Dyn"}}));
    EXPECT_EQ(neighbours->races[0].stagger, 2.0);
    EXPECT_EQ(neighbours->realNetworkWaits, std::vector<double>{1.0});
    // A first site measurement without failures: Amazon alone, all at once.
    EXPECT_EQ(neighbours->races[1].lists, (std::vector<std::vector<std::string>>{{"Amazon"}}));
    EXPECT_EQ(neighbours->races[1].stagger, 0.0);

    changeNetworks();  // after a change: every service
    EXPECT_EQ(neighbours->races.back().lists, (std::vector<std::vector<std::string>>{{"Amazon", "Dyn"}}));

    watchSites({site("example.com", true, {"NL"})}, "dyn");
    exitOf("example.com");
    // The new echo setting made the watch forget its exits, so this flow starts two races again,
    // for the own address and for the site. Both ask Dyn alone.
    for (auto race = neighbours->races.end() - 2; race != neighbours->races.end(); ++race)
        EXPECT_EQ(race->lists, (std::vector<std::vector<std::string>>{{"Dyn"}}));
}

TEST_F(SiteMeasurementSchedulingTest, AfterAChangeFourRunAtOnceAndTheFifthWhenOneEnds) {
    std::vector<Site> sites;
    for (int i = 0; i < 5; ++i) sites.push_back(site("site" + std::to_string(i) + ".example", true, {"NL"}));
    watchSites(sites);
    for (const Site& each : sites) exitOf(each.host);
    // Set after the first uses, which were answered at once; from here on each measurement counts
    // as running until the test answers it.
    neighbours->holdServices = true;
    neighbours->measured.clear();
    changeNetworks();
    EXPECT_EQ(measuredCount(), 4u);
    EXPECT_TRUE(log.contains("site watch: networks changed, 5 sites measured again"));
    answerHeldServices(1, Outcome::echo("198.51.100.1"));
    EXPECT_EQ(measuredCount(), 5u);
    // Ends the three left of the first four and the fifth that took the free place.
    answerHeldServices(4, Outcome::echo("198.51.100.1"));
    EXPECT_EQ(tables([](const Tables& t) { return t.aheadRunning; }), 0);
}

TEST_F(SiteMeasurementSchedulingTest, AnItemWhoseKeyIsClaimedFinishesAtOnce) {
    std::vector<Site> sites;
    for (int i = 0; i < 5; ++i) sites.push_back(site("site" + std::to_string(i) + ".example", true, {"NL"}));
    watchSites(sites);
    for (const Site& each : sites) {
        exitOf(each.host);
        // Gives the sites distinct times of use, on which the order of the repeat depends.
        time.advance(1);
    }
    neighbours->holdServices = true;
    neighbours->measured.clear();
    changeNetworks();  // most recent first: site4 … site1 run, site0 waits
    exitOf("site0.example");  // a flow claims the waiting item's key
    // A flow's own measurement is not bound by the limit of four, so five now run.
    EXPECT_EQ(measuredCount(), 5u);
    EXPECT_EQ(neighbours->measured.back().host, "site0.example");
    answerHeldServices(1, Outcome::echo("198.51.100.1"));
    // The answer frees a place and site0's waiting item gets its turn. Its key is already being
    // measured for the flow, so it ends without a call: the count stays at 5 and three of the four
    // items are left running.
    EXPECT_EQ(measuredCount(), 5u);
    EXPECT_EQ(tables([](const Tables& t) { return t.aheadRunning; }), 3);
    answerHeldServices(4, Outcome::echo("198.51.100.1"));
    EXPECT_EQ(tables([](const Tables& t) { return t.aheadRunning; }), 0);
}

TEST_F(SiteMeasurementSchedulingTest, PeriodicPassTakesSitesUsedLessThanFiveMinutesAgo) {
    watchSites({site("early.example", true, {"NL"}), site("late.example", true, {"NL"})});
    exitOf("early.example");
    time.advance(1);
    exitOf("late.example");
    for (int pass = 1; pass < 5; ++pass) {
        // The first pass is shortened by the 1 s already spent between the two uses, so the passes
        // fall on whole multiples of periodicDelay after the first use.
        time.advance(MeasuringSiteWatch::periodicDelay - (pass == 1 ? 1 : 0));
        time.settle();
    }
    neighbours->measured.clear();
    time.advance(MeasuringSiteWatch::periodicDelay);  // 300 s after the first use, 299 s after the second
    time.settle();
    ASSERT_EQ(measuredCount(), 1u);
    // A use exactly 300 s ago no longer counts as recent; one 299 s ago does.
    EXPECT_EQ(neighbours->measured[0].host, "late.example");
}

TEST_F(SiteMeasurementSchedulingTest, LookUpPassResolvesEveryWatchedName) {
    watchSites({site("example.com", true, {"NL"}, {"cdn.example.net", "unknown.example"})});
    // Sorted because the order of the look-ups is not part of the check.
    std::sort(neighbours->resolved.begin(), neighbours->resolved.end());
    EXPECT_EQ(neighbours->resolved,
              (std::vector<std::string>{"cdn.example.net", "example.com", "unknown.example", "www.example.com"}));
    EXPECT_EQ(neighbours->remembered.size(), 3u);
    EXPECT_EQ(neighbours->remembered["cdn.example.net"], std::vector<std::string>{"192.0.2.1"});
    neighbours->resolved.clear();
    time.advance(MeasuringSiteWatch::lookUpPeriod);
    time.settle();
    EXPECT_EQ(neighbours->resolved.size(), 4u);
}

TEST_F(SiteMeasurementSchedulingTest, PathMonitorGivesMeasurementsTheirInterface) {
    watchSites({site("example.com", true, {"NL"})});
    exitOf("example.com");
    ASSERT_EQ(neighbours->measured.size(), 1u);
    // tun0 is in the path source's list, so the measurement can be bound to it by name and needs
    // no tunnel-only condition.
    EXPECT_EQ(neighbours->measured[0].interface, "tun0");
    EXPECT_FALSE(neighbours->measured[0].throughTunnel);

    // A tunnel the monitor does not list, but the default route's: only tunnels may carry it.
    neighbours->route = "tun7";
    exitOf("example.com", "tun7");
    EXPECT_EQ(neighbours->measured.back().interface, std::nullopt);
    EXPECT_TRUE(neighbours->measured.back().throughTunnel);
}

}  // namespace
}  // namespace fenwarden::testing
