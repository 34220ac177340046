/*
 * Checks what MeasuringSiteWatch makes of its settings, of flows and of network changes, seen
 * through verdicts, the report, the log and the stored settings. A typical test scripts the
 * neighbours, calls watchSites(), starts a measurement with exitOf() and reads the outcome from a
 * later exitOf(), because a flow gets the verdict known before its own measurement. Time moves
 * through time.advance(), and settle() then lets the due work run before results are read.
 */
#include <atomic>

#include <nlohmann/json.hpp>

#include "Platform/Storage/Files.h"
#include "SiteWatchFixture.h"

namespace fenwarden::testing {
namespace {

using Tables = MeasuringSiteWatch::Tables;

// Hosts are trimmed, lowercased and lose their trailing dot. Of two entries with the same
// resulting host the first wins, so the FR entry for SHOP.example.com goes. Entries whose host
// comes out empty ("." and "") or that have no countries go too.
TEST(SiteExitWatch, NormalisesHostsRelatedNamesAndCountries) {
    SiteWatchSettings received{
        {site(" \tShop.Example.COM. ", true, {"de", "nl", "de"}, {" CDN.shop.example.com", "shop.example.com", "",
                                                                  "cdn.shop.example.com.", "..", "Img.Example.net"}),
         site("SHOP.example.com", false, {"FR"}), site(".", true, {"NL"}), site("", true, {"NL"}),
         site("empty.example", true, {}), site("second.example", false, {"ru"})},
        "dyn"};
    // Countries are uppercased but keep their duplicates and order. Related names lose the site's
    // own host, empty results such as "..", and repeats that show up once case and dots are
    // normalised.
    SiteWatchSettings expected{{site("shop.example.com", true, {"DE", "NL", "DE"},
                                     {"cdn.shop.example.com", "img.example.net"}),
                                site("second.example", false, {"RU"})},
                               "dyn"};
    EXPECT_EQ(MeasuringSiteWatch::normalized(received), expected);
}

class SiteExitWatchTest : public SiteWatchTest {};

TEST_F(SiteExitWatchTest, FlowBelongsToTheFirstListedSiteOfAnySuffix) {
    struct Case {
        std::vector<Site> sites;
        std::vector<std::string> names;
        std::optional<std::string> expected;
    };
    // The order of the sites decides, not the longest match: with example.com listed before
    // a.example.com, the flow to a.example.com goes to example.com. It also beats the order of the
    // flow's names: x.img.net comes first and matches two.example, yet one.example is listed
    // earlier. A parent domain of a site does not match.
    const std::vector<Case> cases{
        {{site("a.example.com", true, {"NL"}), site("example.com", true, {"NL"})}, {"a.example.com"}, "a.example.com"},
        {{site("example.com", true, {"NL"}), site("a.example.com", true, {"NL"})}, {"a.example.com"}, "example.com"},
        {{site("shop.example.com", true, {"NL"})}, {"CDN.Shop.Example.com"}, "shop.example.com"},
        {{site("shop.example.com", true, {"NL"})}, {"example.com"}, std::nullopt},
        {{site("one.example", true, {"NL"}), site("two.example", true, {"NL"}, {"img.net"})},
         {"x.img.net", "a.one.example"}, "one.example"},
        {{site("one.example", true, {"NL"})}, {std::string(20000, 'a') + ".one.example"}, "one.example"},
    };
    for (const Case& c : cases) {
        watchSites(c.sites);
        auto result = watch->siteExit(c.names, std::nullopt);
        time.settle();
        // Prints the length of the name, as one case uses a name of over 20,000 characters.
        EXPECT_EQ(result ? std::optional(result->site) : std::nullopt, c.expected) << c.names.front().size();
    }
}

TEST_F(SiteExitWatchTest, VerdictsFollowTheOwnExitAndTheExitThroughTheTunnel) {
    struct Case {
        bool only;
        std::vector<std::string> countries;
        std::optional<std::string> ownIP;
        std::optional<std::string> tunnelIP;
        Verdict direct;
        Verdict viaServer;
    };
    const std::vector<Case> cases{
        {true, {"NL"}, "198.51.100.1", "198.51.100.2", Verdict::met(), Verdict::notMet("DE")},
        {true, {"NL"}, "198.51.100.2", "198.51.100.1", Verdict::notMet("DE"), Verdict::met()},
        {true, {"NL"}, "192.0.2.77", "198.51.100.1", Verdict::notMet(""), Verdict::met()},
        {false, {"RU"}, "198.51.100.2", "192.0.2.77", Verdict::met(), Verdict::notMet("")},
        {false, {"DE"}, "198.51.100.2", "198.51.100.3", Verdict::notMet("DE"), Verdict::met()},
    };
    for (const Case& c : cases) {
        neighbours->echoAnswers = {{"Amazon", Outcome::echo(*c.ownIP)}};
        neighbours->service = Outcome::echo(*c.tunnelIP);
        // watchSites() makes a watch only when none is held, so the reset gives each case a watch
        // without the measurements of the case before.
        watch.reset();
        watchSites({site("example.com", c.only, c.countries)});
        SiteExit first = exitOf("example.com");
        EXPECT_EQ(first.direct, Verdict::pending());
        EXPECT_EQ(first.viaServer, Verdict::pending());
        SiteExit second = exitOf("www.example.com");
        EXPECT_EQ(second.direct, c.direct) << *c.ownIP;
        EXPECT_EQ(second.viaServer, c.viaServer) << *c.tunnelIP;
        // Without a tunnel the flow leaves by the own address, so viaServer carries the direct
        // verdict.
        EXPECT_EQ(exitOf("example.com", std::nullopt).viaServer, c.direct);
    }
}

TEST(SiteExitWatch, RotationsRefuseInTurn) {
    MeasuringSiteWatch::Measure measure{"198.51.100.1", "NL"};
    struct Case {
        std::vector<std::string> countries;
        std::optional<std::vector<std::string>> rotation;
        Verdict expected;
    };
    // With a rotation, each of its countries must pass, whatever was measured: NL is measured and
    // allowed in the first case, yet DE in the rotation refuses it. Refused countries are joined
    // in rotation order, as in "DE,NL". Without a rotation the measured country decides.
    const std::vector<Case> cases{
        {{"NL"}, std::vector<std::string>{"DE", "NL"}, Verdict::notMetInTurn("DE")},
        {{"NL", "DE"}, std::vector<std::string>{"DE", "NL"}, Verdict::met()},
        {{"FR"}, std::vector<std::string>{"DE", "NL"}, Verdict::notMetInTurn("DE,NL")},
        {{"NL"}, std::nullopt, Verdict::met()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MeasuringSiteWatch::viaServerVerdict(site("example.com", true, c.countries), measure, c.rotation),
                  c.expected);
}

TEST_F(SiteExitWatchTest, ThreeFailuresMakeAnExitUnmeasurableWhileTheOtherPathWorks) {
    // With no entry for any service, secureEcho() gives a default Outcome, which counts as a
    // failure.
    neighbours->echoAnswers = {};
    watchSites({site("example.com", true, {"NL"})});
    exitOf("example.com");  // the own address fails once; the tunnel exit is found
    for (int failures = 1; failures < 3; ++failures) {
        EXPECT_EQ(exitOf("example.com").direct, Verdict::pending()) << failures;
        // The delays are 1 s and 2 s, so the two retries take the count from 1 to 3. The last one
        // runs without a new flow asking for it.
        time.advance(MeasuringSiteWatch::retryDelay(failures, 1));
        time.settle();
    }
    EXPECT_EQ(tables([](const Tables& t) { return t.own->failures; }), 3);
    SiteExit exit = exitOf("example.com");
    EXPECT_EQ(exit.direct, Verdict::unmeasurable());
    EXPECT_EQ(exit.viaServer, Verdict::met());
}

TEST_F(SiteExitWatchTest, BurstOfChangesSettlesOnceThreeSecondsAfterTheFirst) {
    watchSites({site("example.com", true, {"NL"})});
    // The changes come at 0, 0.4, … 2.8 s. Each gap is shorter than the 0.5 s of quiet that would
    // settle them, so the limit of 3 s from the first change has to. The checks fall at 2.99 s and
    // 3.01 s.
    for (int i = 0; i < 8; ++i) {
        if (i > 0) time.advance(0.4);
        watch->networkChanged();
        time.settle();
    }
    time.advance(0.19);
    time.settle();
    EXPECT_EQ(epoch(), 0);
    time.advance(0.02);  // 3 s after the first change, give or take the wall clock's rounding
    time.settle();
    EXPECT_EQ(epoch(), 1);

    // A lone change settles after 0.5 s of quiet: not yet at 0.49 s, done at 0.50 s.
    watch->networkChanged();
    time.advance(0.49);
    time.settle();
    EXPECT_EQ(epoch(), 1);
    time.advance(0.01);
    time.settle();
    EXPECT_EQ(epoch(), 2);
    // No flow has asked for example.com in this test, so there is nothing to measure again.
    EXPECT_TRUE(log.contains("site watch: networks changed, 0 sites measured again"));
}

TEST_F(SiteExitWatchTest, SameSettingsTwiceWriteAndLogOnce) {
    SiteWatchSettings settings{{site("Example.com", true, {"nl"})}, std::nullopt};
    makeWatch();
    watch->apply(settings);
    watch->apply(settings);
    time.settle();
    // The stored form is the normalised one, and an unset echo leaves no key in it.
    ASSERT_EQ(neighbours->writes.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(neighbours->writes[0]),
              nlohmann::json::parse(R"({"sites":[{"host":"example.com","only":true,"countries":["NL"],"related":[]}]})"));
    auto lines = log.messages();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "site watch: 1 sites"), 1);
}

TEST_F(SiteExitWatchTest, StoredSettingsAreReadBackAndUndecodableOnesGiveAnEmptyWatch) {
    // Written to disk directly, because the scripted writeFile() just records its bytes while the
    // watch reads the real file.
    platform::writeFileAtomically(*neighbours->file, std::string_view(R"({"sites":[{"host":" A.example ","only":false,"countries":["ru"],"related":[]}]})"));
    makeWatch();
    EXPECT_EQ(watch->settings.sites, std::vector<Site>{site("a.example", false, {"RU"})});
    time.advance(MeasuringSiteWatch::firstLookUp);
    time.settle();
    EXPECT_EQ(neighbours->remembered.count("www.a.example"), 1u);

    platform::writeFileAtomically(*neighbours->file, std::string_view("{not json"));
    auto other = MeasuringSiteWatch::make(neighbours);
    EXPECT_TRUE(other->settings.sites.empty());
    EXPECT_FALSE(other->report().has_value());
    EXPECT_FALSE(log.contains("site watch: 0 sites"));
}

TEST_F(SiteExitWatchTest, ChangingTheEchoForgetsExitsButKeepsTheEpoch) {
    watchSites({site("example.com", true, {"NL"})});
    exitOf("example.com");
    EXPECT_TRUE(tables([](const Tables& t) { return t.own.has_value() && !t.exits.empty(); }));
    // Only the echo setting differs from the first call. That alone drops the own address, the
    // exits and the trails, and it counts as new settings, hence the second write.
    watchSites({site("example.com", true, {"NL"})}, "dyn");
    EXPECT_TRUE(tables([](const Tables& t) { return !t.own && t.exits.empty() && t.trails.empty(); }));
    EXPECT_EQ(epoch(), 0);
    EXPECT_EQ(neighbours->writes.size(), 2u);
}

TEST_F(SiteExitWatchTest, ReportTellsWhatIsKnownAndWhetherItIsCurrent) {
    makeWatch();
    EXPECT_FALSE(watch->report().has_value());
    watchSites({site("example.com", true, {"NL"}), site("other.example", true, {"NL"})});
    exitOf("example.com");
    auto report = watch->report();
    ASSERT_TRUE(report.has_value());
    ASSERT_EQ(report->sites.size(), 2u);
    const auto& measured = report->sites[0];
    EXPECT_EQ(measured.directIP, "203.0.113.9");
    EXPECT_EQ(measured.viaServerIP, "198.51.100.1");
    EXPECT_EQ(measured.viaServer, "NL");
    EXPECT_FALSE(measured.byServer.has_value());
    EXPECT_TRUE(measured.current);
    // The other site has no exit of its own, so the default route's tunnel finds none.
    EXPECT_EQ(report->sites[1].directIP, "203.0.113.9");
    EXPECT_FALSE(report->sites[1].viaServerIP.has_value());
    EXPECT_TRUE(report->sites[1].current);

    // Moving past recentAfterChange makes the earlier use too old for a new measurement. The old
    // addresses therefore stay in the report, marked as not current.
    time.advance(MeasuringSiteWatch::recentAfterChange);  // nothing is measured again
    changeNetworks();
    report = watch->report();
    EXPECT_FALSE(report->sites[0].current);
    EXPECT_EQ(report->sites[0].directIP, "203.0.113.9");
    EXPECT_TRUE(report->changedAt.has_value());
}

TEST_F(SiteExitWatchTest, UnmeasurableSiteExitIsReportedWithoutAddress) {
    neighbours->service = Outcome::noAnswer();
    watchSites({site("example.com", true, {"NL"})});
    exitOf("example.com");
    // exitOf() made the first failed attempt; the retries after 1 s and 2 s make it three, the
    // count at which an exit becomes unmeasurable.
    for (int failures = 1; failures < 3; ++failures) {
        time.advance(MeasuringSiteWatch::retryDelay(failures, 1));
        time.settle();
    }
    auto line = watch->report()->sites.at(0);
    EXPECT_EQ(line.unmeasurable, true);
    EXPECT_FALSE(line.viaServerIP.has_value());
    EXPECT_FALSE(line.byServer.has_value());
    EXPECT_EQ(exitOf("example.com").viaServer, Verdict::unmeasurable());
}

TEST_F(SiteExitWatchTest, WaiterIsCalledExactlyOnceByWakingOrTimeOut) {
    neighbours->holdServices = true;
    watchSites({site("example.com", true, {"NL"})});
    exitOf("example.com");
    // Atomic, as the callbacks may run on another thread than the test's.
    std::atomic<int> woken{0};
    std::atomic<int> timedOut{0};
    watch->whenExitSettled("example.com", 5, [&] { ++woken; });
    time.advance(1);
    time.settle();
    EXPECT_EQ(woken, 0);  // the site is still measured
    // take() empties the held list first, so the completions run without the neighbours' lock.
    for (auto& answer : ScriptedNeighbours::take(neighbours->lock, neighbours->heldServices))
        answer(Outcome::echo("198.51.100.1"));
    time.settle();
    EXPECT_EQ(woken, 1);
    // Passes the 5 s limit of the waiter that was already woken: its time-out must not call it
    // again.
    time.advance(10);
    time.settle();
    EXPECT_EQ(woken, 1);

    watch->whenExitSettled("example.com", 5, [&] { ++timedOut; });
    time.advance(5);
    time.settle();
    EXPECT_EQ(timedOut, 1);
    // The site was used recently, so it is measured again and held. Answering it wakes waiters,
    // and the one that has timed out must not be among them.
    changeNetworks();  // wakes waiters after its measurements
    time.settle();
    for (auto& answer : ScriptedNeighbours::take(neighbours->lock, neighbours->heldServices))
        answer(Outcome::echo("198.51.100.1"));
    time.settle();
    EXPECT_EQ(timedOut, 1);
}

}  // namespace
}  // namespace fenwarden::testing
