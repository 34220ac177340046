/*
 * Follows the service from start to stop, while callers, routing messages and DNS answers come in.
 * Its passes plan nothing: they count themselves and release waiters, so the tests set plans by
 * hand and check when a pass runs. Delays are measured on the manual clock. The stop test also
 * needs a second thread, with two promises that hold a pass open until stopped() has been set
 * going.
 */
#include <future>
#include <thread>

#include "FenwardenFilter/NetworkWatch/RouteProbe.h"
#include "FenwardenRules/Wire/DNSMessage.h"
#include "SplitRoutesFixture.h"

namespace fenwarden::testing {
namespace {

class SplitRoutesService : public SplitRoutesTest {};

using Message = RoutingSocket::Message;

// Builds a response as the service would receive it; the names are passed on as written, so case
// and a final dot are the service's to deal with.
DNSMessage answer(const std::string& name, std::vector<std::string> addresses, std::vector<std::string> aliases = {}) {
    DNSMessage message;
    message.isResponse = true;
    message.name = name;
    message.addresses = std::move(addresses);
    message.aliases = std::move(aliases);
    return message;
}

TEST_F(SplitRoutesService, TheReportTellsTheProxyOnlyOnceAPassHasRun) {
    const auto before = routes->report();
    EXPECT_FALSE(before.active);
    // Empty, not false: before a pass nothing is known about the proxy, while false is a real
    // answer, as below.
    EXPECT_FALSE(before.dnsProxy.has_value());

    start(standardPlan(Policy::ListMode::blocklist));
    const auto after = routes->report();
    EXPECT_TRUE(after.active);
    EXPECT_EQ(after.dnsProxy, false);
    EXPECT_FALSE(after.problem.has_value());
}

TEST_F(SplitRoutesService, TheReportNamesRefusalsUnlessTheNetworkIsMissing) {
    start();
    Access::edit(*routes, [](auto& tables) { tables.refused = 2; });
    EXPECT_EQ(routes->report().problem, "refused");

    // Refusals were counted before this, but the missing network is what the report names.
    Access::setPlan(*routes, std::nullopt, "noNetwork");
    const auto report = routes->report();
    EXPECT_EQ(report.problem, "noNetwork");
    EXPECT_FALSE(report.active);
}

TEST_F(SplitRoutesService, ANewerChangeCancelsTheDelayedPassesOfAnEarlierOne) {
    // A change runs a pass at once, then again after 2 s and 8 s. This one comes at 0 s and the
    // next at 1 s, so passes run at 0, 1, 3 and 9 s; those due at 2 and 8 s are cancelled.
    routes->changed();
    time.settle();
    time.advance(1);
    routes->changed();
    time.settle();
    EXPECT_EQ(routes->passes, 2);
    time.advance(1);  // the first change's 2 s pass
    EXPECT_EQ(routes->passes, 2);
    time.advance(1);  // the second's
    EXPECT_EQ(routes->passes, 3);
    time.advance(5);  // the first change's 8 s pass
    EXPECT_EQ(routes->passes, 3);
    time.advance(1);  // the second's
    EXPECT_EQ(routes->passes, 4);
}

TEST(SplitRoutesServiceMessages, OnlyRouteChangesOfOthersWithoutErrorDeferAPass) {
    struct Row {
        const char* label;
        Message message;
        bool defers;
    };
    // The fields are type, flags, error and lost messages. The last row has no type, yet defers a
    // pass: after a loss a route change may have gone unheard.
    const Row rows[] = {
        {"network route added", {RoutingSocket::routeAdded, RoutingSocket::gatewayFlag, 0, false}, true},
        {"network route deleted", {RoutingSocket::routeDeleted, 0, 0, false}, true},
        {"network route changed", {RoutingSocket::routeChanged, 0, 0, false}, true},
        {"host route", {RoutingSocket::routeAdded, RoutingSocket::hostFlag, 0, false}, false},
        {"link-layer entry", {RoutingSocket::routeAdded, KernelRoutes::linkLayer, 0, false}, false},
        {"own route", {RoutingSocket::routeDeleted, RouteProbe::steeringFlag, 0, false}, false},
        {"cloned route", {RoutingSocket::routeAdded, RoutingSocket::clonedFlag, 0, false}, false},
        {"with an error", {RoutingSocket::routeAdded, 0, EEXIST, false}, false},
        {"address added", {RoutingSocket::addressAdded, 0, 0, false}, false},
        {"messages lost", {0, 0, 0, true}, true},
    };
    for (const auto& row : rows) EXPECT_EQ(SplitRoutes::defersPass(row.message), row.defers) << row.label;
}

TEST_F(SplitRoutesService, ABurstOfRouteChangesGivesOneChangeAndOnlyWithAPlan) {
    routes->started();
    time.settle();
    // Starting runs passes of its own, so the checks count from here.
    const int first = routes->passes;
    const Message added{RoutingSocket::routeAdded, 0, 0, false};

    neighbours.hear(added);  // no plan yet
    time.advance(SplitRoutes::deferral);
    EXPECT_EQ(routes->passes, first);

    Access::setPlan(*routes, standardPlan());
    // The first message starts the deferral and the other 99 fall into it, which gives one pass
    // instead of a hundred.
    for (int i = 0; i < 100; ++i) neighbours.hear(added);
    EXPECT_TRUE(Access::tables(*routes).routesSettling);
    time.advance(SplitRoutes::deferral);
    EXPECT_EQ(routes->passes, first + 1);
    EXPECT_FALSE(Access::tables(*routes).routesSettling);

    routes->stopped();
    Access::setPlan(*routes, standardPlan());  // a plan left over must not matter once stopped
    neighbours.hear(added);
    time.advance(SplitRoutes::deferral);
    EXPECT_EQ(routes->passes, first + 1);
}

TEST_F(SplitRoutesService, SettlingLastsWhileTheWhiteListWaitsForItsFirstPlan) {
    routes->started();
    time.settle();
    EXPECT_FALSE(routes->isSettling());  // split routing not wanted

    Access::setPlan(*routes, std::nullopt, "noNetwork");
    EXPECT_TRUE(routes->isSettling());

    // Clears the problem first, so that what follows rests on the generation alone.
    Access::setPlan(*routes, std::nullopt);
    // A generation ahead of the one last planned stands for a change that no pass has dealt with
    // yet. It counts as settling for settleWindow at most, so a pass that never comes cannot hold
    // things up for good.
    Access::edit(*routes, [](auto& tables) { tables.generation += 1; });
    EXPECT_TRUE(routes->isSettling());
    time.advance(SplitRoutes::settleWindow);
    EXPECT_FALSE(routes->isSettling());

    Access::setPlan(*routes, standardPlan());
    EXPECT_FALSE(routes->isSettling());
}

TEST_F(SplitRoutesService, AliasesOfAListedNameCarryItsOriginForAnHour) {
    start();
    // Case and the final dot are dropped before the name is compared, so the second alias is the
    // name itself and 3 - 1 = 2 remain.
    routes->answered(answer("Listed.Example.", {"198.51.100.1"}, {"edge.cdn.net", "listed.example", "10.0.0.1"}));
    auto tables = Access::tables(*routes);
    EXPECT_EQ(tables.aliases.size(), 2u);  // the name itself is no alias
    EXPECT_EQ(tables.aliases.at("edge.cdn.net").origin, "listed.example");
    EXPECT_TRUE(tables.hosts.contains(net("198.51.100.1")));

    time.advance(SplitRoutes::aliasLifetime - 1);
    // edge.cdn.net is not listed; its alias, with a second to live, makes it count. The new alias
    // takes over the listed origin, not the name in between.
    routes->answered(answer("edge.cdn.net", {"198.51.100.2", "192.168.1.9", "198.18.0.5"}, {"deep.cdn.net"}));
    tables = Access::tables(*routes);
    EXPECT_EQ(tables.aliases.at("deep.cdn.net").origin, "listed.example");
    EXPECT_TRUE(tables.hosts.contains(net("198.51.100.2")));
    EXPECT_EQ(tables.hosts.size(), 2u);  // local and benchmarking addresses dropped

    // One second past the lifetime of edge.cdn.net's alias. The answer for that name in between
    // did not renew it.
    time.advance(2);
    routes->answered(answer("edge.cdn.net", {"198.51.100.3"}));
    EXPECT_FALSE(Access::tables(*routes).hosts.contains(net("198.51.100.3")));
}

TEST_F(SplitRoutesService, StoppingWaitsForThePassTakesEverythingBackAndReleasesWaiters) {
    start();
    // `entered` tells that the pass is running, `release` lets it go on; both are set just once.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    routes->duringPass = [&] {
        entered.set_value();
        released.wait();
        // What the pass does last must be taken back too.
        Access::route(*routes, net("198.51.100.7"), "listed.example", false);
    };
    routes->changed();
    entered.get_future().wait();
    // A deferral pending: the pass in progress does not settle the routes.
    Access::edit(*routes, [](auto& tables) { tables.routesSettling = true; });
    std::atomic<int> waited = 0;
    // Neither the running pass nor the deferral releases this waiter; the stop has to.
    routes->whenRoutesSettled(5, [&] { ++waited; });

    // stopped() waits for the pass, and the pass waits for `release`, which this thread sets.
    // Calling stopped() here directly would block for ever.
    std::thread stopper([&] { routes->stopped(); });
    release.set_value();
    stopper.join();
    // The hook refers to locals, and setting `entered` a second time would throw, so it goes
    // before another pass can run.
    routes->duringPass = nullptr;
    time.settle();

    EXPECT_EQ(waited, 1);
    EXPECT_TRUE(neighbours.routes.routes.empty() ||
                std::none_of(neighbours.routes.routes.begin(), neighbours.routes.routes.end(),
                             [](const auto& route) { return route.isOwn(); }));
    const auto tables = Access::tables(*routes);
    EXPECT_TRUE(tables.hosts.empty());
    EXPECT_FALSE(tables.plan.has_value());
    EXPECT_TRUE(tables.stopped);
    // Lets the waiter's 5 s run out as well: having been released by the stop, it must not be
    // called again.
    time.advance(5);
    EXPECT_EQ(waited, 1);
}

TEST_F(SplitRoutesService, StartingAgainInstallsNoSecondListener) {
    routes->started();
    routes->stopped();
    routes->started();
    time.settle();
    // The listener of the first start is still in place after the stop; a second one would hear
    // each message twice.
    EXPECT_EQ(neighbours.listeners.size(), 1u);
    EXPECT_FALSE(Access::tables(*routes).stopped);
}

}  // namespace
}  // namespace fenwarden::testing
