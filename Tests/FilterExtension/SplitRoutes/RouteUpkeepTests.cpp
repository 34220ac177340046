/*
 * Checks how single addresses gain, keep and lose their routes while the plan stands still. The
 * tests set a plan by hand and call the inner steps route, takeBack and removeHost through Access;
 * the kernel's answers are scripted in `results` and `replies`. What a step did shows in the host
 * table, in the messages sent to the fake kernel and in the log. Eviction is the exception: it is
 * queued by the host that reaches a threshold and runs when the clock settles.
 */
#include <cerrno>

#include "SplitRoutesFixture.h"
#include "Support/Numbered.h"

namespace fenwarden::testing {
namespace {

class RouteUpkeep : public SplitRoutesTest {};

using Mode = Policy::ListMode;
using Tables = Access::Tables;
using testsupport::numbered;

TEST_F(RouteUpkeep, RoutingFollowsItsStepsInBothModes) {
    // One call of route() with its setting and outcome. `before` may change the plan, the tables
    // and the neighbours before the call.
    struct Row {
        const char* label;
        Mode mode;
        std::string address;
        std::optional<std::string> name;
        bool force;
        std::function<void(Plan&, Tables&, FakeNeighbours&)> before;
        // What route() returns: true when the address's family has no router, not whenever an
        // address stays unrouted.
        bool noRouter;  // the result
        bool routed;
        bool dormant;
    };
    const auto none = [](Plan&, Tables&, FakeNeighbours&) {};
    const std::vector<Row> rows = {
        {"white list: routed", Mode::allowlist, "198.51.100.1", "listed.example", false, none, false, true, false},
        {"no tunnel: dormant", Mode::allowlist, "198.51.100.1", "listed.example", false,
         [](Plan& plan, Tables&, FakeNeighbours&) { plan.tunnels.clear(); }, false, false, true},
        {"kept by the plan", Mode::allowlist, "198.51.100.1", std::nullopt, false,
         [](Plan& plan, Tables&, FakeNeighbours&) { plan.kept.insert(net("198.51.100.1")); }, false, false, false},
        {"black list: listed range stays in the tunnel even forced", Mode::blocklist, "203.0.113.9", std::nullopt, true,
         none, false, false, false},
        {"black list: kept in the tunnel for a listed name", Mode::blocklist, "198.51.100.1", "other.example", false,
         [](Plan&, Tables& tables, FakeNeighbours&) {
             // The call brings an unlisted name, but the address is already held for a listed one.
             // That older claim wins, or the listed site would lose its tunnel.
             tables.keptIn[net("198.51.100.1")] = {Access::Uptime::now(), {"listed.example"}};
         },
         false, false, false},
        {"network route of the address itself", Mode::allowlist, "198.51.100.1", "listed.example", false,
         [](Plan&, Tables& tables, FakeNeighbours&) { tables.networks.insert(net("198.51.100.1")); }, false, false,
         false},
        {"white list: listed range covered by a network route", Mode::allowlist, "203.0.113.9", std::nullopt, true,
         [](Plan&, Tables& tables, FakeNeighbours&) { tables.networks.insert(net("203.0.113.0/24")); }, false, false,
         false},
        {"not into a tunnel", Mode::allowlist, "192.168.1.20", "listed.example", false, none, false, false, false},
        {"specific tunnel route of a pieced tunnel", Mode::allowlist, "198.51.100.1", "listed.example", false,
         [](Plan& plan, Tables&, FakeNeighbours&) { plan.routes.push_back(entry("198.51.100.0/24", tunnel)); }, false,
         true, false},
        {"specific route of a tunnel that is not pieced", Mode::allowlist, "198.51.100.1", "listed.example", false,
         [](Plan& plan, Tables&, FakeNeighbours&) {
             // The same /24 route through the tunnel as in the row before, which was routed.
             // Without the tunnel in `pieced`, the route now stands in the way.
             plan.pieced.clear();
             plan.routes.push_back(entry("198.51.100.0/24", tunnel));
         },
         false, false, false},
        {"black list: a looked-up name is listed", Mode::blocklist, "198.51.100.1", "other.example", false,
         [](Plan&, Tables&, FakeNeighbours& world) { world.names["198.51.100.1"] = {"www.listed.example"}; }, false,
         false, false},
        {"black list: a looked-up resolver name", Mode::blocklist, "198.51.100.1", "other.example", false,
         [](Plan&, Tables&, FakeNeighbours& world) { world.names["198.51.100.1"] = {"dns.google"}; }, false, false,
         false},
        {"black list forced: names not examined", Mode::blocklist, "198.51.100.1", std::nullopt, true,
         [](Plan&, Tables&, FakeNeighbours& world) { world.names["198.51.100.1"] = {"listed.example"}; }, false, true,
         false},
        {"black list: unlisted name routed", Mode::blocklist, "198.51.100.1", "other.example", false, none, false,
         true, false},
        {"no IPv6 router", Mode::allowlist, "2001:db8::1", "listed.example", false,
         [](Plan& plan, Tables&, FakeNeighbours&) { plan.network.router6.reset(); }, true, false, false},
        {"IPv6 routed", Mode::allowlist, "2001:db8::1", "listed.example", false, none, false, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // A world and a service of its own for each row, so no host or sent message carries over.
        FakeNeighbours world;
        auto service = std::make_shared<SplitRoutes>(world);
        Plan plan = standardPlan(row.mode);
        if (row.mode == Mode::blocklist) plan.list = SharedSiteList(SiteList("listed.example\n203.0.113.0/24\n"));
        // The row changes `plan` as well as the tables, so the plan is handed to the service only
        // after this.
        Access::edit(*service, [&](Tables& tables) { row.before(plan, tables, world); });
        Access::setPlan(*service, plan);

        EXPECT_EQ(Access::route(*service, net(row.address), row.name, row.force), row.noRouter);
        const auto tables = Access::tables(*service);
        EXPECT_EQ(tables.hosts.contains(net(row.address)), row.routed);
        // An address that is not routed must not reach the kernel at all, not even as an attempt.
        EXPECT_EQ(world.routes.sent.size(), row.routed ? 1u : 0u);
        EXPECT_EQ(tables.dormant.contains(net(row.address)), row.dormant);
        if (row.routed) {
            const auto& sent = world.routes.sent.front();
            EXPECT_EQ(sent.scope, physical);
            EXPECT_EQ(sent.router, net(row.address).v6() ? plan.network.router6 : plan.network.router4);
            // The manual clock stands still between the call and this line, so the times can be
            // compared for equality.
            EXPECT_EQ(tables.routesMadeAt, Access::Uptime::now());
            EXPECT_EQ(world.forgotten, std::vector<std::string>{net(row.address).address()});
        }
    }
}

TEST_F(RouteUpkeep, ARoutedAddressOnlyCollectsNamesUpToEight) {
    start();
    // The first call makes the route; the later ones find the host and just add their name. Names
    // come in order and the first eight stay, so the ninth, n8, is dropped and does not push out
    // an older one.
    for (int i = 0; i < 10; ++i) Access::route(*routes, net("198.51.100.1"), numbered("n", i), false);
    const auto tables = Access::tables(*routes);
    EXPECT_EQ(neighbours.routes.sent.size(), 1u);
    EXPECT_EQ(tables.hosts.at(net("198.51.100.1")).names.size(), SplitRoutes::namesPerEntry);
    EXPECT_FALSE(tables.hosts.at(net("198.51.100.1")).names.contains("n8"));
}

TEST_F(RouteUpkeep, KernelRefusalsAreCountedExceptAnExistingRoute) {
    start();
    // Used in order: the first route meets one that exists, the second is refused for want of a
    // path.
    neighbours.routes.results = {EEXIST, ENETUNREACH};
    Access::route(*routes, net("198.51.100.1"), "listed.example", false);
    EXPECT_EQ(Access::tables(*routes).refused, 0);
    Access::route(*routes, net("198.51.100.2"), "listed.example", false);
    EXPECT_EQ(Access::tables(*routes).refused, 1);
    // 17 is EEXIST on Linux and macOS. The existing route is logged like a refusal, though it is
    // not counted as one.
    EXPECT_EQ(logged("not routed: 17"), 1u);
    EXPECT_EQ(logged("not routed: " + std::to_string(ENETUNREACH)), 1u);
    // Neither address becomes a host, since the service made no route that it would have to take
    // back.
    EXPECT_TRUE(Access::tables(*routes).hosts.empty());
}

TEST_F(RouteUpkeep, TakingBackKeepsTheAddressInTheTunnelByResult) {
    struct Row {
        int result;
        bool leavesHosts;
        std::string line;
    };
    // ESRCH means that the route is already gone, which is as good as having removed it. After
    // EPERM the route still stands, so the host must stay in the table or the route would be lost
    // track of.
    const Row rows[] = {
        {0, true, "has a site of the tunnel's side too, into it again"},
        {ESRCH, true, "has a site of the tunnel's side too, into it again"},
        {EPERM, false, "not taken back: " + std::to_string(EPERM)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.result);
        FakeNeighbours world;
        // A capture for each row: the first two expect the same line, and a shared one would count
        // it twice.
        platform::LogCapture lines;
        auto service = std::make_shared<SplitRoutes>(world);
        Access::setPlan(*service, standardPlan(Mode::blocklist));
        // Marks the route as the service's own beforehand, which lets takeBack skip the question
        // to the kernel.
        Access::edit(*service, [](Tables& tables) { tables.ownNow.insert(net("198.51.100.1")); });
        Access::route(*service, net("198.51.100.1"), "other.example", false);
        // Set after route(), so the adding succeeds and the result meets the removal.
        world.routes.results = {row.result};

        Access::takeBack(*service, net("198.51.100.1"), "listed.example", true);
        const auto tables = Access::tables(*service);
        EXPECT_EQ(!tables.hosts.contains(net("198.51.100.1")), row.leavesHosts);
        // Holds in every row: the address is noted as the tunnel's even when its route could not
        // be removed.
        EXPECT_TRUE(tables.keptIn.at(net("198.51.100.1")).names.contains("listed.example"));
        EXPECT_EQ(world.routes.lookups, 0);  // our own route by the table: no question
        size_t found = 0;
        for (const auto& message : lines.messages()) found += message.find(row.line) != std::string::npos;
        EXPECT_EQ(found, 1u);
    }
    // Nothing routed, yet kept.
    start(standardPlan(Mode::blocklist));
    Access::takeBack(*routes, net("198.51.100.5"), "listed.example", true);
    EXPECT_TRUE(Access::tables(*routes).keptIn.contains(net("198.51.100.5")));
    EXPECT_TRUE(neighbours.routes.sent.empty());
}

TEST_F(RouteUpkeep, RemovingWithoutAnAnswerKeepsTheHostAndLogsNothing) {
    start();
    Access::route(*routes, net("198.51.100.1"), "listed.example", false);
    // Two, so that a second try after the first silence gets no answer either.
    neighbours.routes.replies = {KernelRoutes::Reply::unanswered(), KernelRoutes::Reply::unanswered()};
    // Drops the lines that making the route may have logged.
    log.clear();
    Access::removeHost(*routes, net("198.51.100.1"));
    EXPECT_TRUE(Access::tables(*routes).hosts.contains(net("198.51.100.1")));
    EXPECT_TRUE(log.messages().empty());

    // The same call with the scripted silence used up: the kernel answers and the host goes.
    Access::removeHost(*routes, net("198.51.100.1"));
    EXPECT_FALSE(Access::tables(*routes).hosts.contains(net("198.51.100.1")));
    EXPECT_TRUE(neighbours.routes.routes.size() == 0 ||
                std::none_of(neighbours.routes.routes.begin(), neighbours.routes.routes.end(),
                             [](const auto& route) { return route.isOwn(); }));
}

TEST_F(RouteUpkeep, TheThresholdHostQueuesOneEvictionOfStaleRoutes) {
    start();
    // Two old routes: one ours in the table, one the kernel does not answer for.
    Access::route(*routes, net("198.51.100.1"), "listed.example", false);
    Access::route(*routes, net("198.51.100.2"), "listed.example", false);
    std::erase_if(neighbours.routes.routes, [](const auto& route) { return route.net == net("198.51.100.2"); });
    // Both hosts are now past their lifetime; those added below carry the present time and are not
    // stale.
    time.advance(SplitRoutes::hostLifetime + 1);

    neighbours.routes.replies = {KernelRoutes::Reply::unanswered(), KernelRoutes::Reply::unanswered()};
    // Together with the two old hosts this makes exactly cleanStep, so the last address added
    // reaches the threshold.
    const int fresh = int(SplitRoutes::cleanStep) - 2;
    for (int i = 0; i < fresh; ++i) {
        const auto address = *IPNetwork::fromBytes(platform::Bytes{100, 64, uint8_t(i >> 8), uint8_t(i)}, 32);
        Access::route(*routes, address, "listed.example", false);
    }
    // The eviction was queued, not run inside route(), so the tables show it only after this.
    time.settle();

    const auto tables = Access::tables(*routes);
    // Of the two old hosts one was evicted. The one without an answer stays, as its route may
    // still exist.
    EXPECT_EQ(int64_t(tables.hosts.size()), fresh + 1);
    EXPECT_FALSE(tables.hosts.contains(net("198.51.100.1")));
    // Its last use reads zero, which keeps it older than any fresh host.
    EXPECT_EQ(tables.hosts.at(net("198.51.100.2")).last, Access::Uptime{0});
    // Counted from the fresh hosts alone; the unanswered one does not raise the next threshold.
    EXPECT_EQ(tables.hostsCleanAt, fresh + SplitRoutes::cleanStep);
    EXPECT_FALSE(tables.evicting);
    EXPECT_TRUE(std::none_of(neighbours.routes.routes.begin(), neighbours.routes.routes.end(),
                             [](const auto& route) { return route.net == net("198.51.100.1"); }));
}

}  // namespace
}  // namespace fenwarden::testing
