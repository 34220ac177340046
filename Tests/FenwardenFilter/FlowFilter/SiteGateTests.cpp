/*
 * Checks the gate that frees, delays or closes a flow according to its site's exit. Some tests ask
 * the gate directly with a hand-made connection; others open flows and follow them through the
 * pause, the add-on's settling and the resume to the logged event. The exits live in the fake
 * add-on and may be replaced while a flow waits, which is how a test changes the outcome. The last
 * tests cover the bounded start marks, the add-on's news of network changes and the matching of
 * resolver names.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FlowData.h"

namespace fenwarden::testing {
namespace {

using platform::NEFilterDataVerdict;
using platform::NEFilterNewFlowVerdict;
using Case = FilterProvider::SiteGate::Case;
using Verdict = SiteExit::Verdict;
using Reason = Policy::Reason;

class SiteGateTest : public FlowDataTest {
protected:
    void SetUp() override {
        FlowDataTest::SetUp();
        arrangeWorld();
        owners["10.8.0.2"] = "tun0";
        worldAddOn->watching = true;
        start();
    }

    // Replaces what was known of the site, so a second call changes the verdict for flows that
    // already wait. Unless told otherwise, the route through the server meets the condition and
    // only the direct one is in question.
    void watch(const std::string& name, Verdict direct, Verdict viaServer = Verdict::met()) {
        worldAddOn->exits[name] = SiteExit{name, std::move(direct), std::move(viaServer)};
    }

    // A record as the connection builder would make it, to a named server.
    static Connection connection(Policy::Path path, const std::string& host = "site.example") {
        Connection c;
        c.host = host;
        // Each path has its own address and neither is a local one, since a local address would
        // free the connection whatever its site says.
        c.ip = path == Policy::Path::tunnel ? "192.0.2.20" : "192.0.2.30";
        c.port = "443";
        c.path = path;
        c.decision = Policy::Decision::allow(Reason::unlisted);
        return c;
    }

    // A flow to site.example on port 22, named by the system: not readable.
    std::shared_ptr<platform::NEFilterSocketFlow> openNamed(int protocol = IPPROTO_TCP) {
        FlowFacts facts;
        facts.protocol = protocol;
        facts.remote = "192.0.2.30";
        facts.local = "192.168.1.5";
        // Nothing is read from data on this port, so the system's host name has to do and the gate
        // decides as the flow opens, not at its first bytes.
        facts.port = "22";
        facts.hostname = "site.example";
        return open(facts);
    }
};

TEST_F(SiteGateTest, TheGateFollowsTheVerdictOfTheFlowsRoute) {
    const auto unmeasurable = Verdict::unmeasurable();
    const auto notMet = Verdict::notMet("DE");
    const auto met = Verdict::met();
    const auto pending = Verdict::pending();
    enum class Mark { none, direct, viaServer };
    struct Row {
        const char* label;
        Reason reason;
        Verdict direct;
        Verdict viaServer;
        Policy::Path path;
        Mark mark;
        std::optional<FilterProvider::SiteWay> way;
        Case expected;
        std::optional<Verdict> closedBy;
    };
    using Way = FilterProvider::SiteWay;
    // On the direct path only the direct verdict counts. In the tunnel both do: equal outcomes
    // decide at once, a pending one makes the flow wait, and met against not met gives `byRoute`
    // until the route is known. A mark on the site tells the route, and a way given for the flow
    // itself overrules the mark. For example, met directly and not met through the server closes
    // with a mark for the server, but is free when the way says direct. If both refuse, the
    // server's verdict is the one reported.
    const std::vector<Row> rows{
        {"exempt reason", Reason::transport, notMet, notMet, Policy::Path::direct, Mark::none, {}, Case::free, {}},
        {"direct, met", Reason::unlisted, met, notMet, Policy::Path::direct, Mark::none, {}, Case::free, {}},
        {"direct, pending", Reason::listed, pending, met, Policy::Path::direct, Mark::none, {}, Case::wait, {}},
        {"direct, unmeasurable", Reason::shared, unmeasurable, met, Policy::Path::direct, Mark::none, {}, Case::close,
         unmeasurable},
        {"tunnel, both met", Reason::tunnel, met, met, Policy::Path::tunnel, Mark::none, {}, Case::free, {}},
        {"tunnel, verdicts differ", Reason::tunnel, met, notMet, Policy::Path::tunnel, Mark::none, {}, Case::byRoute,
         {}},
        {"tunnel, both refuse", Reason::tunnel, Verdict::notMetInTurn("DE, FR"), notMet, Policy::Path::tunnel,
         Mark::none, {}, Case::close, notMet},
        {"tunnel, one pending", Reason::tunnel, met, pending, Policy::Path::tunnel, Mark::none, {}, Case::wait, {}},
        {"tunnel, marked direct", Reason::tunnel, met, notMet, Policy::Path::tunnel, Mark::direct, {}, Case::free, {}},
        {"tunnel, marked via the server", Reason::tunnel, met, notMet, Policy::Path::tunnel, Mark::viaServer, {},
         Case::close, notMet},
        {"tunnel, a way beats a mark", Reason::tunnel, met, notMet, Policy::Path::tunnel, Mark::viaServer,
         Way::direct, Case::free, {}},
        {"tunnel, way via the server", Reason::proxy, met, unmeasurable, Policy::Path::tunnel, Mark::none,
         Way::viaServer, Case::close, unmeasurable},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        watch("site.example", row.direct, row.viaServer);
        if (row.mark == Mark::direct) state().markDirect({"site.example"});
        if (row.mark == Mark::viaServer) state().markViaServer({"site.example"});
        const auto gate = provider->siteGate(connection(row.path), row.reason, std::nullopt, row.way);
        EXPECT_EQ(gate.kind, row.expected);
        EXPECT_EQ(gate.verdict, row.closedBy);
        // The exit is dereferenced only for gates that concern a site; for a free gate this test
        // does not count on there being one.
        if (row.expected != Case::free) {
            EXPECT_EQ(gate.exit->site, "site.example");
        }
        state().rulesDidChange();  // forgets the route marks
    }
}

TEST_F(SiteGateTest, FlowsTheGateNeverConcernsAreFree) {
    // Refused on both routes, so the unchanged connection would be closed and each row is free
    // only because of its single change.
    watch("site.example", Verdict::notMet("DE"), Verdict::notMet("DE"));
    ownTeam = "OWNTEAM";
    const auto base = connection(Policy::Path::direct);
    struct Row {
        const char* label;
        std::function<void(Connection&)> change;
    };
    const std::vector<Row> rows{
        {"a builder", [](Connection& c) { c.builder = true; }},
        {"the own team", [](Connection& c) { c.app.team = "OWNTEAM"; }},
        {"a lookup", [](Connection& c) { c.dns = true; }},
        {"a local address", [](Connection& c) { c.ip = "192.168.1.9"; }},
        {"no name", [](Connection& c) { c.host = "192.0.2.30"; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // A fresh copy for each row, so that the changes do not add up.
        Connection c = base;
        row.change(c);
        EXPECT_EQ(provider->siteGate(c, Reason::unlisted, std::nullopt, std::nullopt).kind, Case::free);
    }
    // The counterpart of the rows: without a change the same connection is closed.
    EXPECT_EQ(provider->siteGate(base, Reason::unlisted, std::nullopt, std::nullopt).kind, Case::close);
}

TEST_F(SiteGateTest, ANewFlowWaitsForItsSitesExitAndIsDroppedWhenItStaysUnverifiable) {
    watch("site.example", Verdict::pending());
    const auto flow = openNamed();
    EXPECT_EQ(verdictOf(flow), NEFilterNewFlowVerdict::pause());
    ASSERT_EQ(worldAddOn->waits.size(), 1u);
    // The flow waits for this site, for up to seven seconds. The fake only records the wait, and
    // the test ends it with `settleExits`.
    EXPECT_EQ(worldAddOn->waits.front(), (std::pair<std::string, double>{"site.example", 7.0}));

    worldAddOn->settleExits();  // 7 s passed, still pending
    advance(0.01);
    EXPECT_TRUE(host->status(flow).resumes.empty());
    // The resume comes 0.01 + 0.01 = 20 ms after the pause, not at the moment the wait is settled,
    // because the clock had not moved since the flow was opened.
    advance(0.01);
    ASSERT_EQ(host->status(flow).resumes.size(), 1u);
    EXPECT_EQ(std::get<NEFilterNewFlowVerdict>(host->status(flow).resumes.front()), NEFilterNewFlowVerdict::drop());
    ASSERT_EQ(blockLogged().size(), 1u);
    const FilterEvent event = blockLogged().front();
    EXPECT_EQ(event.site, "site.example");
    // A verdict still pending at the end of the wait closes the site like a refusal, but is logged
    // under a state of its own.
    EXPECT_EQ(event.siteState, "unverifiable");
    EXPECT_EQ(event.host, "site.example");
    EXPECT_EQ(event.app, "org.example.browser");
    EXPECT_EQ(linesStartingWith("site unverifiable: blocked "), 1u);
}

TEST_F(SiteGateTest, AFlowAllowedAfterTheWaitGoesUnlessItIsADatagramFlow) {
    watch("site.example", Verdict::pending());
    const auto stream = openNamed();
    const auto datagrams = openNamed(IPPROTO_UDP);
    ASSERT_EQ(verdictOf(datagrams), NEFilterNewFlowVerdict::pause());
    // Has to come before `settleExits`: the waiting flows are judged again when it runs, by the
    // verdict that stands then.
    watch("site.example", Verdict::met());
    worldAddOn->settleExits();
    advance(0.02);
    EXPECT_EQ(std::get<NEFilterNewFlowVerdict>(host->status(stream).resumes.front()), NEFilterNewFlowVerdict::allow());
    // The site now meets its condition, yet the datagram flow is dropped while the stream goes on.
    // As the site did not refuse it, no event is logged.
    EXPECT_EQ(std::get<NEFilterNewFlowVerdict>(host->status(datagrams).resumes.front()),
              NEFilterNewFlowVerdict::drop());
    EXPECT_TRUE(blockLogged().empty());
}

TEST_F(SiteGateTest, ANamedFlowToAClosedSiteIsRefusedWithTheSitesFacts) {
    watch("site.example", Verdict::notMetInTurn("DE, FR"));
    FlowFacts facts;
    facts.remote = "192.0.2.30";
    facts.local = "192.168.1.5";
    const auto flow = open(facts);
    ASSERT_EQ(verdictOf(flow), peek(4096));
    // The name becomes known only from the hello, so the refusal is a data verdict and comes
    // before any byte went out.
    EXPECT_EQ(send(flow, clientHello("site.example")), NEFilterDataVerdict::drop());
    ASSERT_EQ(blockLogged().size(), 1u);
    const FilterEvent event = blockLogged().front();
    EXPECT_EQ(event.siteState, "notMet");
    EXPECT_EQ(event.siteCountry, "DE, FR");
    EXPECT_EQ(event.siteInTurn, true);
    EXPECT_EQ(event.listMode, "blocklist");

    state().setMode(Policy::Mode::observe, 0);
    const auto observed = open(facts);
    EXPECT_EQ(send(observed, clientHello("site.example")), NEFilterDataVerdict::allow());
    EXPECT_EQ(linesStartingWith("site notMet: would block "), 1u);
    // Still the one event of the enforced flow: observing writes a log line but adds no event.
    EXPECT_EQ(blockLogged().size(), 1u);
}

TEST_F(SiteGateTest, StartMarksAreBoundedAndSweptOfOldOnes) {
    // One more than the 4096 marks that are kept at a time.
    std::vector<platform::UUID> flows(4097);
    for (auto& flow : flows) flow = platform::UUID::random();
    for (size_t index = 0; index < 4096; ++index) provider->markStart(flows[index]);
    provider->markStart(flows[4096]);
    // All the marks are fresh, so none makes room and the extra flow goes without. The earlier
    // ones stay, as the check of the first flow shows.
    EXPECT_FALSE(provider->takeStart(flows[4096]));
    const auto first = provider->takeStart(flows[0]);
    ASSERT_TRUE(first);
    // Puts back the mark just taken, so that the marks are at their bound again before the clock
    // moves.
    provider->markStart(flows[0]);
    advance(10);
    provider->markStart(flows[4096]);  // the sweep drops every mark 10 s old
    // Marked exactly 10 s before the sweep, which is old enough to be dropped.
    EXPECT_FALSE(provider->takeStart(flows[1]));
    // The sweep made room, so the flow refused before now has a mark with the present time.
    EXPECT_EQ(provider->takeStart(flows[4096]), time.clock().now());
}

TEST_F(SiteGateTest, TheAddOnHearsOfANetworkChangeOnlyAfterTheFirstLook) {
    EXPECT_TRUE(worldAddOn->told().empty());  // the start stored the first print
    // Nothing differs from what the start saw, so a signal alone is no change.
    listeners.network();
    EXPECT_TRUE(worldAddOn->told().empty());
    interfaceAddresses.tunnel = {"10.8.0.2"};
    listeners.network();
    // The tunnel's new address was already reported by the call before, so this one adds nothing.
    // The new default interface below brings the second and last report.
    listeners.network();
    defaultInterface = "tun0";
    listeners.network();
    EXPECT_EQ(worldAddOn->told(), (std::vector<std::string>{"networkChanged", "networkChanged"}));
}

TEST_F(SiteGateTest, ResolverNamesMatchWholeOrBelowADot) {
    // A name matches if it equals a resolver's name or ends with a dot and that name. So
    // "eu.dns.google" matches, "notdns.google" lacks the dot, and "dns.google.example" has the
    // name at its start and not at its end.
    for (const auto& [name, resolver] : std::vector<std::pair<std::string, bool>>{
             {"dns.google", true},
             {"eu.dns.google", true},
             {"notdns.google", false},
             {"dns.google.example", false},
             {"cloudflare-dns.com", true},
             {"example.com", false}}) {
        EXPECT_EQ(FilterProvider::isResolverName(name), resolver) << name;
    }
}

}  // namespace
}  // namespace fenwarden::testing
