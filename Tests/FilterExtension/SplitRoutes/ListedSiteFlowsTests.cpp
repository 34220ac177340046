/*
 * Checks what SplitRoutes does for listed sites: when it refuses a flow into the tunnel so that
 * the next attempt can go directly, which resolver a name gets, and when those waiting for settled
 * routes are called. Under an allowlist a refusal normally also records a host route; under a
 * blocklist the same calls let the flow through. The tests start the routes, bend the plan or the
 * tables through Access, and step the fixture's clock, since the age of a route and the time-outs
 * decide many of the answers.
 */
#include <thread>

#include "SplitRoutesFixture.h"
#include "Support/Numbered.h"

namespace fenwarden::testing {
namespace {

class ListedSiteFlows : public SplitRoutesTest {};

using Mode = Policy::ListMode;
using testsupport::numbered;

TEST_F(ListedSiteFlows, BeforeThePlanTheListInForceClosesListedFlows) {
    routes->started();
    time.settle();
    // With the plan taken away, the list in the policy is all there is to judge by.
    Access::setPlan(*routes, std::nullopt, "noNetwork");
    EXPECT_TRUE(routes->refusesIntoTunnel("www.Listed.example", "198.51.100.1"));
    EXPECT_TRUE(routes->refusesIntoTunnel(std::nullopt, "203.0.113.4"));
    EXPECT_FALSE(routes->refusesIntoTunnel("other.example", "198.51.100.1"));
    EXPECT_FALSE(routes->refusesIntoTunnel("listed.example", "198.18.0.1"));
    EXPECT_EQ(logged("before the routes settled: closed"), 2u);

    // The new policy counts at the next call, without a plan or a pass in between.
    neighbours.policy = listPolicy(Mode::blocklist, "listed.example");
    EXPECT_FALSE(routes->refusesIntoTunnel("listed.example", "198.51.100.1"));
}

TEST_F(ListedSiteFlows, AListedFlowIntoTheTunnelIsRoutedAndClosed) {
    start();
    EXPECT_FALSE(routes->refusesIntoTunnel("other.example", "198.51.100.1"));
    // Refusing has a lasting effect: the address enters the host routes, so the site's next
    // attempt goes past the tunnel.
    EXPECT_TRUE(routes->refusesIntoTunnel("listed.example", "198.51.100.1"));
    EXPECT_TRUE(Access::tables(*routes).hosts.contains(net("198.51.100.1")));
    EXPECT_EQ(logged("routed, closed for its next attempt"), 1u);
    EXPECT_TRUE(routes->routeJustMade("198.51.100.1"));

    // Without an IPv6 router no direct route can be offered, yet the flow is still closed and does
    // not slip into the tunnel.
    Access::edit(*routes, [](auto& tables) { tables.plan->network.router6.reset(); });
    EXPECT_TRUE(routes->refusesIntoTunnel("listed.example", "2001:db8::1"));
    EXPECT_EQ(logged("an IPv6 address of a listed site, no IPv6 past the tunnel: closed"), 1u);

    Access::setPlan(*routes, standardPlan(Mode::blocklist));
    EXPECT_FALSE(routes->refusesIntoTunnel("listed.example", "198.51.100.2"));
}

TEST_F(ListedSiteFlows, AFlowIntoAnUnknownTunnelIsClosedOnlyWhenTheDefaultIsATunnel) {
    Plan plan = standardPlan();
    plan.routes.push_back(entry("198.51.100.0/24", 9));  // a tunnel the plan does not know
    start(plan);
    // Lets the start grow older than justMade before passes are counted, since a flow that races a
    // fresh route causes no new pass.
    time.advance(SplitRoutes::justMade + 1);
    const int passes = routes->passes;

    EXPECT_FALSE(routes->refusesIntoTunnel("listed.example", "198.51.100.1"));
    neighbours.defaultTunnel = true;
    EXPECT_TRUE(routes->refusesIntoTunnel("listed.example", "198.51.100.1"));
    EXPECT_EQ(logged("into a tunnel the routes don't know yet: closed"), 1u);
    time.settle();
    EXPECT_EQ(routes->passes, passes + 1);  // gone: planned again
}

TEST_F(ListedSiteFlows, ARouteThatIsNoLongerTakenIsMadeAgainOnce) {
    start();
    time.advance(8);  // the start's passes
    EXPECT_TRUE(routes->refusesIntoTunnel("listed.example", "198.51.100.1"));
    // Counted after the first refusal, which made the route; the second one comes within justMade
    // and must leave the number alone.
    const int passes = routes->passes;
    EXPECT_TRUE(routes->refusesIntoTunnel("listed.example", "198.51.100.1"));  // racing its fresh route
    time.settle();
    EXPECT_EQ(routes->passes, passes);
    EXPECT_EQ(logged("a route of a listed site gone, made again"), 0u);

    // Half a second before the limit the route is still fresh; one second later it is half a
    // second past it. A flow that still reaches the tunnel then means the route is not taken, and
    // one new pass is due.
    time.advance(SplitRoutes::justMade - 0.5);
    EXPECT_TRUE(routes->routeJustMade("198.51.100.1"));
    time.advance(1);
    EXPECT_FALSE(routes->routeJustMade("198.51.100.1"));
    EXPECT_TRUE(routes->refusesIntoTunnel("listed.example", "198.51.100.1"));
    time.settle();
    EXPECT_EQ(routes->passes, passes + 1);
    EXPECT_EQ(logged("a route of a listed site gone, made again"), 1u);
}

TEST_F(ListedSiteFlows, AnAddressNamesTheOriginOfItsAlias) {
    start();
    // An alias maps to the time it was seen and the listed name it stands for. edge.cdn.net is not
    // listed itself, so the answer is its origin; a name that matches directly is returned as it
    // was given.
    Access::edit(*routes, [](auto& tables) {
        tables.aliases["edge.cdn.net"] = {Access::Uptime::now(), "listed.example"};
    });
    EXPECT_EQ(routes->listedSite(net("198.51.100.1"), {"other.example", "edge.cdn.net"}), "listed.example");
    EXPECT_EQ(routes->listedSite(net("198.51.100.1"), {"www.listed.example"}), "www.listed.example");
    EXPECT_EQ(routes->listedSite(net("198.51.100.1"), {"other.example"}), std::nullopt);

    Access::setPlan(*routes, standardPlan(Mode::blocklist));
    EXPECT_EQ(routes->listedSite(net("198.51.100.1"), {"listed.example"}), std::nullopt);
}

TEST_F(ListedSiteFlows, ASiteSeenTwiceAtAListedAddressIsOneEntry) {
    start();
    neighbours.names["198.51.100.1"] = {"listed.example"};
    // Entries are keyed by the lower-case name, and a repeat moves to the front: the third call
    // puts other.example before third.example without adding an entry or a log line.
    routes->wentShared("Other.example", "198.51.100.1");
    routes->wentShared("third.example", "198.51.100.1");
    routes->wentShared("other.example", "198.51.100.1");
    routes->wentShared("unrelated.example", "198.51.100.9");  // no listed site there

    const auto shared = routes->report().shared.value();
    ASSERT_EQ(shared.size(), 2u);
    EXPECT_EQ(shared[0], (SplitRoutesReport::Shared{"other.example", "listed.example"}));
    EXPECT_EQ(shared[1].site, "third.example");
    EXPECT_EQ(logged("let through directly at the address of"), 2u);

    // 120 further sites on top of the two exceed the limit. The newest stays in front and the
    // oldest drop out.
    for (int i = 0; i < 120; ++i) routes->wentShared(numbered("s", i).append(".example"), "198.51.100.1");
    EXPECT_EQ(routes->report().shared->size(), SplitRoutes::sharedLimit);
    EXPECT_EQ(routes->report().shared->front().site, "s119.example");
}

TEST_F(ListedSiteFlows, NamesAreResolvedByTheirListAndTheRoutesSettling) {
    // `before` changes the state after the start; `waits` says whether the caller can be told to
    // wait.
    struct Row {
        const char* label;
        std::function<void(SplitRoutesTest&)> before;
        std::optional<std::string> name;
        bool waits;
        Resolver expected;
    };
    const Resolver ask{Resolver::Kind::ask, {"192.168.1.53"}, "eth0", false};
    const auto planned = [](SplitRoutesTest&) {};
    // A higher generation than the last pass settled makes the routes count as unsettled.
    const auto pending = [](SplitRoutesTest& test) {
        Access::edit(*test.routes, [](auto& tables) { tables.generation += 1; });
    };
    // Settling matters just for listed names: they wait if the caller can and otherwise get the
    // answer of the present plan. A name added to the list since the plan, or listed while there
    // is no plan, waits as well. With no tunnel, a blocklist or no usable server of the network,
    // there is nothing to ask.
    const std::vector<Row> rows = {
        {"no name", planned, std::nullopt, true, Resolver::none()},
        {"listed", planned, "WWW.listed.example.", true, ask},
        {"not listed", planned, "other.example", true, Resolver::none()},
        {"listed while settling", pending, "listed.example", true, Resolver::wait()},
        {"listed while settling, not waiting", pending, "listed.example", false, ask},
        {"newly listed while settling",
         [](SplitRoutesTest& test) {
             Access::edit(*test.routes, [](auto& tables) { tables.generation += 1; });
             test.neighbours.policy = listPolicy(Policy::ListMode::allowlist, "new.example");
         },
         "new.example", true, Resolver::wait()},
        {"no plan yet, listed now",
         [](SplitRoutesTest& test) {
             Access::setPlan(*test.routes, std::nullopt);
             Access::edit(*test.routes, [](auto& tables) { tables.generation += 1; });
         },
         "listed.example", true, Resolver::wait()},
        {"black list", [](SplitRoutesTest& test) { Access::setPlan(*test.routes, standardPlan(Mode::blocklist)); },
         "listed.example", true, Resolver::none()},
        {"no tunnel",
         [](SplitRoutesTest& test) {
             Access::edit(*test.routes, [](auto& tables) { tables.plan->tunnels.clear(); });
         },
         "listed.example", true, Resolver::none()},
        {"only global servers and none from DHCP",
         [](SplitRoutesTest& test) {
             Access::edit(*test.routes, [](auto& tables) { tables.plan->network.nameServers = {"9.9.9.9"}; });
         },
         "listed.example", true, Resolver::none()},
        {"no IPv6 router",
         [](SplitRoutesTest& test) {
             Access::edit(*test.routes, [](auto& tables) { tables.plan->network.router6.reset(); });
         },
         "listed.example", true, Resolver{Resolver::Kind::ask, {"192.168.1.53"}, "eth0", true}},
        {"stopped", [](SplitRoutesTest& test) { test.routes->stopped(); }, "listed.example", true, Resolver::none()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // A row may stop the routes or replace the policy, so both are made anew, and the policy
        // is in place before start().
        routes = std::make_shared<CountingSplitRoutes>(neighbours);
        neighbours.policy = listPolicy(Policy::ListMode::allowlist, "listed.example\n203.0.113.0/24\n");
        start();
        row.before(*this);
        EXPECT_EQ(routes->resolver(row.name, row.waits), row.expected);
    }
}

TEST_F(ListedSiteFlows, ASettleWaiterRunsOnceWhenReleaseAndTimeOutRace) {
    start();
    // Leaves the routes unsettled; otherwise the waiter would run at once and there would be no
    // race.
    Access::edit(*routes, [](auto& tables) { tables.generation += 1; });
    std::atomic<int> runs = 0;
    routes->whenRoutesSettled(5, [&] { ++runs; });
    EXPECT_EQ(runs, 0);

    // The pass on this thread and the time-out on the other both want the same waiter. Whichever
    // takes it first must leave nothing for the other, hence one run; the counter is atomic
    // because either thread may be the one.
    std::thread passes([&] { routes->changed(); });  // its pass settles the routes
    time.advance(5);                                    // while the time-out falls due
    passes.join();
    time.settle();
    // Goes well past the time-out, so that a second, late run would be counted.
    time.advance(10);
    EXPECT_EQ(runs, 1);

    routes->whenRoutesSettled(5, [&] { ++runs; });  // settled: at once
    EXPECT_EQ(runs, 2);
}

TEST_F(ListedSiteFlows, TheOldestWaitersAreDroppedAboveTheLimitAndStillTimeOut) {
    start();
    Access::edit(*routes, [](auto& tables) { tables.routesSettling = true; });
    std::atomic<int> runs = 0;
    // The loop registers waiterLimit + 1 waiters and the next line one more. Going over the limit
    // sheds waitersDropped of them in one go: if the limit were 10 and 4 were dropped, 12
    // registered would leave 8.
    for (size_t i = 0; i <= SplitRoutes::waiterLimit; ++i) routes->whenRoutesSettled(5, [&] { ++runs; });
    routes->whenRoutesSettled(5, [&] { ++runs; });
    EXPECT_EQ(Access::tables(*routes).settleWaiters.size(), SplitRoutes::waiterLimit + 2 - SplitRoutes::waitersDropped);
    time.advance(5);
    // Being dropped from the table costs a waiter its early release, not its call: the time-out
    // still runs it, so the count includes those dropped.
    EXPECT_EQ(runs, int(SplitRoutes::waiterLimit) + 2);
}

}  // namespace
}  // namespace fenwarden::testing
