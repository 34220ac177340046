/*
 * Drives the site watch's measurement of a site's exit address and checks which of three sources
 * decides: the echo service, the site's trace page or the server's own exit. A test scripts the
 * neighbours' answers, asks for a site's exit, and reads the stored measure, the counts of
 * questions and the log. Held answers wait until the test releases them, which fixes their order.
 * Time moves only when advanced, and settle() lets the work that came due finish. A network change
 * starts a new epoch, which limits how long results and memories count.
 */
#include "SiteWatchFixture.h"

namespace fenwarden::testing {
namespace {

using Tables = MeasuringSiteWatch::Tables;
using Measure = MeasuringSiteWatch::Measure;

class ExitMeasurementTest : public SiteWatchTest {
protected:
    void SetUp() override { watchSites({site("example.com", true, {"NL"})}); }

    // Measures are stored under the host and the interface, parted by a space, so one site has an
    // entry per tunnel. The entry is copied inside the tables() call and stays usable after it; no
    // entry gives nullopt.
    std::optional<Measure> stored(const std::string& key = "example.com tun0") {
        return tables([&key](const Tables& t) -> std::optional<Measure> {
            auto found = t.exits.find(key);
            if (found == t.exits.end()) return std::nullopt;
            return found->second;
        });
    }
    // Keeps just the lines that report a finished measurement, so other messages of the watch
    // don't disturb the exact comparisons.
    std::vector<std::string> exitLines() {
        std::vector<std::string> lines;
        for (const auto& line : log.messages())
            if (line.starts_with("site watch: exit through")) lines.push_back(line);
        return lines;
    }
    // The neighbours' counters are shared with the code that asks them, so they are read under the
    // neighbours' lock.
    int traceCount() {
        std::lock_guard guard(neighbours->lock);
        return neighbours->traces;
    }
    int serverCount() {
        std::lock_guard guard(neighbours->lock);
        return neighbours->serverAsks;
    }
};

// The first measurement of a site takes the full path: all sources are asked at the start, and an
// echo that answers makes its address the result, with byServer left false.
TEST_F(ExitMeasurementTest, FullPathAsksAllThreeSourcesAndTakesTheEcho) {
    exitOf("example.com");
    EXPECT_EQ(traceCount(), 1);
    EXPECT_EQ(serverCount(), 1);  // asked from the start, for the other sites of the tunnel
    auto measure = stored();
    ASSERT_TRUE(measure.has_value());
    EXPECT_EQ(measure->ip, "198.51.100.1");
    EXPECT_EQ(measure->country, "NL");
    EXPECT_FALSE(measure->byServer);
    EXPECT_EQ(exitLines(), std::vector<std::string>{"site watch: exit through tun0: echo, 0.0 s (the service 0.0 s)"});
}

TEST_F(ExitMeasurementTest, LightPathOfAPeriodicRecheckAsksTheEchoRaceAlone) {
    exitOf("example.com");
    time.advance(MeasuringSiteWatch::periodicDelay);
    time.settle();
    // The second entry proves that the recheck did run, so the unchanged counts below mean that
    // the trace and the server were left out.
    EXPECT_EQ(neighbours->measured.size(), 2u);
    EXPECT_EQ(traceCount(), 1);
    EXPECT_EQ(serverCount(), 1);
}

TEST_F(ExitMeasurementTest, SiteTraceAnsweringFirstWins) {
    // With the echo held back, the trace page is the first to answer and settles the measurement
    // without waiting for the echo.
    neighbours->holdServices = true;
    neighbours->trace = "198.51.100.2";
    exitOf("example.com");
    EXPECT_EQ(stored()->ip, "198.51.100.2");
    EXPECT_EQ(exitLines().at(0), "site watch: exit through tun0: site trace, 0.0 s (the service 0.0 s)");
    for (auto& answer : ScriptedNeighbours::take(neighbours->lock, neighbours->heldServices))
        answer(Outcome::echo("198.51.100.1"));  // late: dropped
    time.settle();
    EXPECT_EQ(stored()->ip, "198.51.100.2");
    EXPECT_EQ(exitLines().size(), 1u);
}

// A rewritten outcome means that the echo can't be used, so the trace is awaited next. Only when
// it comes back empty, here after 1.5 seconds, does the server's exit stand in, marked by byServer
// in both the table and the report. The site is then remembered as having no trace page.
TEST_F(ExitMeasurementTest, RewrittenWithoutTracePageUsesTheServersExitAndSkipsTheTraceAfterwards) {
    neighbours->service = Outcome::rewritten();
    neighbours->server = "198.51.100.3";
    neighbours->holdTraces = true;
    exitOf("example.com");
    time.advance(1.5);
    for (auto& answer : ScriptedNeighbours::take(neighbours->lock, neighbours->heldTraces)) answer(std::nullopt);
    time.settle();
    auto measure = stored();
    EXPECT_EQ(measure->ip, "198.51.100.3");
    EXPECT_TRUE(measure->byServer);
    EXPECT_TRUE(tables([](const Tables& t) { return t.noTrace.contains("example.com"); }));
    EXPECT_EQ(exitLines().at(0), "site watch: exit through tun0: rewritten, the server's exit, 1.5 s (the service 1.5 s)");
    EXPECT_EQ(watch->report()->sites[0].byServer, true);

    neighbours->holdTraces = false;
    const int traces = traceCount();
    changeNetworks();  // a new epoch forgets missing trace pages: the trace is asked again
    EXPECT_EQ(traceCount(), traces + 1);
}

// The memory of a missing trace page belongs to the site, not to the tunnel: the first tunnel
// learns it, and the second goes straight to the server's exit.
TEST_F(ExitMeasurementTest, NoTraceMemorySparesTheTraceInItsEpoch) {
    neighbours->service = Outcome::rewritten();
    neighbours->server = "198.51.100.3";
    exitOf("example.com");
    ASSERT_EQ(traceCount(), 1);  // the trace part's answer serves the `rewritten` outcome
    ASSERT_TRUE(tables([](const Tables& t) { return t.noTrace.contains("example.com"); }));
    neighbours->route = "tun1";
    exitOf("example.com", "tun1");  // another tunnel: a new key, same epoch, same site
    EXPECT_EQ(traceCount(), 1);
    EXPECT_EQ(stored("example.com tun1")->ip, "198.51.100.3");
}

// When the echo fails in a light recheck, the server is asked again, but the trace only if one of
// the watch's own probes was carried in the meantime.
TEST_F(ExitMeasurementTest, NoAnswerAsksTheTraceOnlyAfterAnOwnProbeWasCarried) {
    exitOf("example.com");  // measured: a periodic recheck takes the light path
    neighbours->service = Outcome::noAnswer();
    neighbours->trace = "198.51.100.2";
    time.advance(MeasuringSiteWatch::periodicDelay);
    time.settle();
    EXPECT_EQ(traceCount(), 1);  // not asked: nothing was carried
    EXPECT_EQ(serverCount(), 2);
    EXPECT_EQ(stored()->ip, "198.51.100.1");  // the failure leaves the success of the epoch

    // Sets the carried time to the very moment of the next recheck, so that recheck finds a recent
    // enough probe and may ask the trace.
    neighbours->carried = time.clock().now().adding(MeasuringSiteWatch::periodicDelay);
    time.advance(MeasuringSiteWatch::periodicDelay);
    time.settle();
    EXPECT_EQ(traceCount(), 2);
    EXPECT_EQ(stored()->ip, "198.51.100.2");
    EXPECT_FALSE(stored()->byServer);
}

TEST_F(ExitMeasurementTest, ServerExitIsReusedForUnderThirtySecondsInItsEpoch) {
    neighbours->service = Outcome::noAnswer();
    neighbours->server = "198.51.100.3";
    neighbours->trace.reset();
    exitOf("example.com");
    ASSERT_EQ(serverCount(), 1);
    // The first measurement's server task answered; a second site of the same tunnel reuses it.
    watchSites({site("example.com", true, {"NL"}), site("other.example", true, {"NL"})});
    // 29 seconds after the answer the server's exit is still reused for another site of the
    // tunnel. One more second makes it 30, and the limit itself no longer counts as fresh.
    time.advance(29);
    exitOf("other.example");
    EXPECT_EQ(serverCount(), 1);
    EXPECT_EQ(stored("other.example tun0")->ip, "198.51.100.3");
    watchSites({site("example.com", true, {"NL"}), site("other.example", true, {"NL"}), site("third.example", true, {"NL"})});
    time.advance(1);
    exitOf("third.example");
    EXPECT_EQ(serverCount(), 2);
}

// An in-flight entry holds the epoch that claimed the key. When the late result of epoch 0
// arrives, the claim is already 1, so it must be left alone; removing it would let another
// measurement start beside the running one.
TEST_F(ExitMeasurementTest, EpochChangeDropsTheResultAndFreesOnlyItsOwnClaim) {
    neighbours->holdServices = true;
    exitOf("example.com");
    watch->networkChanged();
    time.advance(MeasuringSiteWatch::settleDelay);
    time.settle();  // the new epoch claims the key again for the re-measurement
    auto answers = ScriptedNeighbours::take(neighbours->lock, neighbours->heldServices);
    // One answer per epoch is waiting, the older one first, and the test relies on that order
    // below.
    ASSERT_EQ(answers.size(), 2u);
    answers[0](Outcome::echo("198.51.100.2"));  // the old epoch's measurement
    time.settle();
    EXPECT_FALSE(stored().has_value());
    // The old result was dropped, but the claim still belongs to the measurement of epoch 1.
    EXPECT_EQ(tables([](const Tables& t) { return t.inFlight.at("example.com tun0"); }), 1);
    answers[1](Outcome::echo("198.51.100.1"));
    time.settle();
    EXPECT_EQ(stored()->epoch, 1);
    EXPECT_FALSE(tables([](const Tables& t) { return t.inFlight.contains("example.com tun0"); }));
}

// Each failed round raises the count by one, and the wait before the next retry depends on that
// count. With no source answering, the log must say that nothing was found and not name the server
// as the source.
TEST_F(ExitMeasurementTest, FailuresCountRetryAndNeverClaimTheServersExit) {
    neighbours->service = Outcome::noAnswer();
    exitOf("example.com");
    for (int failures = 1; failures <= 3; ++failures) {
        EXPECT_EQ(stored()->failures, failures);
        time.advance(MeasuringSiteWatch::retryDelay(failures, 1));
        time.settle();
    }
    for (const auto& line : exitLines()) {
        EXPECT_TRUE(line.ends_with(", not found, 0.0 s (the service 0.0 s)")) << line;
        EXPECT_EQ(line.find("the server's exit"), std::string::npos) << line;
    }
}

// The interface is looked up before any question is sent, so nothing is measured and no exit line
// is logged. The failure is still stored under that tunnel's key.
TEST_F(ExitMeasurementTest, MissingInterfaceOfAnotherTunnelCountsAFailure) {
    exitOf("example.com", "tun5");
    EXPECT_TRUE(log.contains("site watch: tun5 not found among the interfaces"));
    EXPECT_TRUE(exitLines().empty());
    EXPECT_EQ(stored("example.com tun5")->failures, 1);
    EXPECT_TRUE(neighbours->measured.empty());
}

}  // namespace
}  // namespace fenwarden::testing
