/*
 * Runs planning passes of the split-routes service against a fake kernel, policy, network and
 * resolver store, held together in `world`. A test edits `world`, calls start() or pass(), which
 * settle the manual clock, and then reads the tables, the report, the sent route messages or the
 * resolver entry. The fixture's base state is a white list, one physical network and one tunnel
 * that takes IPv4 in two halves. limitNetworks and sameRegistrableDomain need no service and are
 * checked by rows of input and result. The resolver tests add a watcher on the store, to tell a
 * rewritten entry from one left alone.
 */
#include <sys/socket.h>

#include "SplitRoutesFixture.h"
#include "Support/Numbered.h"

namespace fenwarden::testing {
namespace {

using Mode = Policy::ListMode;
using testsupport::numbered;

IPNetwork numbered(bool v6, size_t index, int prefix) {
    platform::Bytes bytes(v6 ? 16 : 4, 0);
    bytes[0] = v6 ? 0x20 : 11;
    bytes[1] = uint8_t(index >> 16);
    bytes[2] = uint8_t(index >> 8);
    bytes[3] = uint8_t(index);
    return *IPNetwork::fromBytes(bytes, prefix);
}

TEST(LimitNetworks, TheWidestOfEachFamilyWithinTheLimitAndTheIPv4Share) {
    struct Row {
        size_t v4;
        size_t v6;
        size_t kept4;
        size_t kept6;
        int64_t left;
    };
    // The total is capped at 30000. IPv4 alone may fill it, but beside 20000 IPv6 networks it is
    // held to 15000. Room it does not use goes to IPv6: with 10000 + 25000, IPv6 keeps 20000 and
    // 25000 - 20000 = 5000 are left out.
    const Row rows[] = {
        {30000, 0, 30000, 0, 0},      {30001, 0, 30000, 0, 1},         {40000, 0, 30000, 0, 10000},
        {20000, 20000, 15000, 15000, 10000}, {10000, 25000, 10000, 20000, 5000}, {16000, 20000, 15000, 15000, 6000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.v4) + " + " + std::to_string(row.v6));
        // The wide networks go in last, so a result that just kept the input's order would start
        // with a /32 and be noticed below.
        std::vector<IPNetwork> networks;
        // The last ten of each family are the widest.
        for (size_t i = 0; i < row.v4; ++i) networks.push_back(numbered(false, i, i + 10 >= row.v4 ? 16 : 32));
        for (size_t i = 0; i < row.v6; ++i) networks.push_back(numbered(true, i, i + 10 >= row.v6 ? 32 : 128));
        const auto [limited, left] = SplitRoutes::limitNetworks(networks);
        EXPECT_EQ(left, row.left);
        const auto v6 = size_t(std::count_if(limited.begin(), limited.end(), [](const auto& n) { return n.v6(); }));
        EXPECT_EQ(limited.size() - v6, row.kept4);
        EXPECT_EQ(v6, row.kept6);
        // The order matters where something was left out, so rows that fit are held to their
        // counts alone. The front must be IPv4 here: its widest have /16, those of IPv6 /32.
        if (row.left > 0 && row.v4 > 0) {
            EXPECT_EQ(limited.front().prefix(), 16);  // widest first
        }
    }
}

TEST_F(RoutePlanning, ListRangesAreRoutedAroundKeptAddressesAndNeverWhenExcluded) {
    // Set before start(), so that the first pass already plans around this address.
    world.global = {"8.8.8.8"};
    world.policy = listPolicy(Mode::allowlist, "8.8.0.0/16\n198.18.0.0/16\n192.168.0.0/16\n203.0.113.0/24\n");
    start();
    const auto networks = Access::tables(*routes).networks;
    EXPECT_TRUE(networks.contains(net("203.0.113.0/24")));
    EXPECT_FALSE(networks.contains(net("8.8.0.0/16")));
    EXPECT_TRUE(networks.contains(net("8.8.0.0/21")));
    // Asks by address, not by network, so a piece of any width that takes in one of the three is
    // caught.
    EXPECT_TRUE(std::none_of(networks.begin(), networks.end(), [](const auto& n) {
        return n.contains(net("8.8.8.8")) || n.contains(net("198.18.0.1")) || n.contains(net("192.168.5.1"));
    }));
}

TEST_F(RoutePlanning, NothingIsRoutedWithoutATunnelOrARouterOfTheFamily) {
    world.tunnelLinks.tunnels.clear();
    start();
    EXPECT_TRUE(Access::tables(*routes).networks.empty());
    // Having nothing to route is still a plan; the pass is complete.
    EXPECT_TRUE(routes->hasPlan());

    // Works on a copy and calls the computation directly, so the service's tables stay as they
    // are. The tunnel is back, but the list's one network is IPv4 and its router is gone, which
    // leaves the result empty.
    Plan plan = *Access::tables(*routes).plan;
    plan.tunnels = {tunnel};
    plan.network.router4.reset();
    EXPECT_TRUE(SplitRoutes::computeDesiredNetworks(*plan.list, plan).first.empty());
}

TEST_F(RoutePlanning, EachOutcomeOfAPassAndItsSettleWaiters) {
    start();
    EXPECT_TRUE(routes->hasPlan());
    EXPECT_EQ(routes->report().dnsProxy, true);

    world.routes.unreadable = true;  // unsettled: nothing changes, waiters keep waiting
    std::atomic<int> released = 0;
    routes->changed();
    // Registered after changed(), so it waits on the pass just asked for. That pass cannot read
    // the routes and must neither release the waiter nor drop the plan.
    routes->whenRoutesSettled(5, [&] { ++released; });
    time.settle();
    EXPECT_EQ(released, 0);
    EXPECT_TRUE(routes->hasPlan());
    world.routes.unreadable = false;

    world.physical.reset();  // no network
    pass();
    EXPECT_EQ(released, 1);
    EXPECT_EQ(routes->report().problem, "noNetwork");
    // The waiter was let go, yet the service still settles: the end of a pass and the presence of
    // a network are separate answers.
    EXPECT_TRUE(routes->isSettling());

    // Switched off, the missing network is no longer a problem to report, although `physical` is
    // still unset.
    world.config.splitRoutes = false;  // off
    pass();
    EXPECT_FALSE(routes->hasPlan());
    EXPECT_FALSE(routes->report().problem.has_value());
    EXPECT_FALSE(routes->hasTimer());

    world.config.splitRoutes = true;
    // The network was reset above and has to be given again. It has no IPv6 router this time; an
    // IPv4 router is enough for the pass to set its timer.
    world.physical = SplitRoutes::Network{"eth2", physical, platform::Bytes{192, 168, 1, 1}, std::nullopt, {}, {}};
    pass();
    EXPECT_TRUE(routes->hasTimer());
    // A change told after the stop must not bring the plan back, even with the configuration and
    // the network in order.
    routes->stopped();
    pass();  // stopped: nothing
    EXPECT_FALSE(routes->hasPlan());
}

TEST_F(RoutePlanning, OnlyAChangedWayOutTakesRoutesBack) {
    start();
    routes->named("listed.example", "198.51.100.1");
    ASSERT_TRUE(Access::tables(*routes).hosts.contains(net("198.51.100.1")));
    // The host is in the table both before and after the tunnels change, so the table alone cannot
    // show that its route was renewed. The number of sent messages can.
    const auto sent = world.routes.sent.size();

    world.physical->nameServers = {"192.168.1.54"};  // servers alone: routes stay
    pass();
    EXPECT_TRUE(Access::tables(*routes).hosts.contains(net("198.51.100.1")));

    world.tunnelLinks.tunnels = {tunnel, 9};  // tunnels changed: taken back, made again at once
    world.routes.routes.push_back(entry("0.0.0.0/8", 9));
    pass();
    auto tables = Access::tables(*routes);
    EXPECT_TRUE(tables.hosts.contains(net("198.51.100.1")));
    EXPECT_TRUE(tables.hosts.at(net("198.51.100.1")).names.contains("listed.example"));
    EXPECT_GT(world.routes.sent.size(), sent);

    world.policy = listPolicy(Mode::blocklist, "listed.example");  // the mode: everything emptied
    // Puts an alias in by hand, so that the check for emptied aliases has something to lose.
    Access::edit(*routes, [](auto& t) { t.aliases["a.example"] = {Access::Uptime::now(), "listed.example"}; });
    pass();
    tables = Access::tables(*routes);
    EXPECT_FALSE(tables.hosts.contains(net("198.51.100.1")));
    EXPECT_TRUE(tables.dormant.empty());
    EXPECT_TRUE(tables.aliases.empty());
    EXPECT_TRUE(tables.networks.empty());
    // The first plan of a white list reports true here; a black list turns it to false, not to an
    // empty value.
    EXPECT_EQ(routes->report().dnsProxy, false);
}

TEST_F(RoutePlanning, IdleHostsLoseTheirRouteAndSteadyPassesWriteNothing) {
    start();
    routes->named("listed.example", "198.51.100.1");
    // Lets the new host's own follow-up work finish before messages are counted; the next pass
    // then has to send none.
    pass();
    const auto sent = world.routes.sent.size();
    pass();
    EXPECT_EQ(world.routes.sent.size(), sent);

    // One second past the lifetime, with no further use of the host in between.
    time.advance(SplitRoutes::hostLifetime + 1);
    pass();
    EXPECT_FALSE(Access::tables(*routes).hosts.contains(net("198.51.100.1")));
}

TEST_F(RoutePlanning, ManyListNetworksAreLoggedOnceAsRoutedWhenUsed) {
    std::string text;
    for (size_t i = 0; i < 40000; ++i) text += numbered(false, 2 * i, 32).address() + "\n";  // never adjacent
    world.policy = listPolicy(Mode::allowlist, text);
    start();
    // A second pass over the same list, to show that the line is not logged again.
    pass();
    EXPECT_EQ(logged("split routes: 10000 networks of the list routed as they are used"), 1u);
    EXPECT_EQ(Access::tables(*routes).networks.size(), 30000u);
}

TEST_F(RoutePlanning, RoutesOfAnEarlierRunAreAdoptedOrDeletedOnce) {
    // The flags mark the route as the service's own, so the first pass takes it for one left by an
    // earlier run.
    auto own = [](const std::string& destination, uint32_t interface, platform::Bytes router) {
        return KernelRoutes::Entry{net(destination), interface, router,
                                   KernelRoutes::own | KernelRoutes::gateway | KernelRoutes::host};
    };
    world.routes.routes.push_back(own("198.51.100.1", physical, {192, 168, 1, 1}));
    world.routes.routes.push_back(own("198.51.100.2", physical, {192, 168, 1, 99}));
    world.names["198.51.100.1"] = {"listed.example"};
    start();
    pass();
    const auto tables = Access::tables(*routes);
    EXPECT_TRUE(tables.hosts.contains(net("198.51.100.1")));
    EXPECT_FALSE(tables.hosts.contains(net("198.51.100.2")));
    EXPECT_EQ(logged("split routes: 2 routes of the filter before"), 1u);
    // Two passes have run by now. Counting the removals, not just finding one, shows that the
    // second pass did not repeat it.
    size_t deletes = 0;
    for (const auto& sent : world.routes.sent) {
        deletes += sent.change == KernelRoutes::Change::remove && sent.net == net("198.51.100.2");
    }
    EXPECT_EQ(deletes, 1u);
}

// MARK: The resolver entry

TEST(ResolverEntryNames, RegistrableDomains) {
    struct Row {
        const char* name;
        const char* origin;
        bool same;
    };
    // The two arguments are not interchangeable: cdn.example.com fits example.com, but example.com
    // does not fit shop.example.com. Under co.uk the registrable domain has three labels, so
    // cdn.example.co.uk and other.co.uk differ, though their last two labels agree.
    const Row rows[] = {
        {"cdn.shop.example.co.uk", "shop.example.co.uk", true},
        {"example.co.uk", "shop.example.co.uk", false},  // no proper subdomain
        {"cdn.example.com", "example.com", true},
        {"example.com", "shop.example.com", false},
        {"cdn.example.net", "example.com", false},
        {"cdn.example.co.uk", "other.co.uk", false},
        {"img.example.com.", ".example.com", true},  // empty labels dropped
        {"com", "com", false},
        {"a.example.co.uk", "co.uk", false},  // origin shorter than the registrable domain
        {"a.example.xyz.uk", "b.other.xyz.uk", true},  // "xyz" is no second level: xyz.uk is the domain
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " / " + row.origin);
        EXPECT_EQ(SplitRoutes::sameRegistrableDomain(row.name, row.origin), row.same);
    }
}

// Watches the resolver entry in the store from outside the service and counts its writes, beside
// the flushes that `world` counts.
class ResolverEntry : public RoutePlanning {
public:
    void SetUp() override {
        RoutePlanning::SetUp();
        // The names expected in the entry come from this text; shop.example.co.uk is not in the
        // policy's list.
        world.config.listText = "listed.example\nshop.example.co.uk\n";
        // Set up before a test calls start(), so the first write is counted too.
        watcher->watch({SplitRoutes::resolverKey}, {}, platform::DispatchQueue("entry watch"),
                       [writes = writes](const auto&) { ++*writes; });
    }
    std::optional<platform::DynamicStore::Dictionary> written() const {
        return world.store.value(SplitRoutes::resolverKey);
    }
    // A missing entry also reads as an empty list; use written() to tell the two apart. An entry
    // without this key makes at() throw.
    std::vector<std::string> domains() const {
        const auto value = written();
        return value ? value->at("SupplementalMatchDomains").get<std::vector<std::string>>()
                     : std::vector<std::string>{};
    }
    // Flushes that come due now.
    int flushedAfterASecond() {
        // Takes the difference, so flushes of earlier steps do not count. The clock moves on with
        // each call, which uses up a flush that was pending.
        const int before = world.flushes;
        time.advance(SplitRoutes::flushDelay);
        time.settle();
        return world.flushes - before;
    }

    // `world` belongs to the base class, so it exists before this initialiser runs and outlives
    // the session.
    std::unique_ptr<platform::DynamicStore::Session> watcher = world.store.session("watcher");
    // Shared with the watch: the stop at the fixture's end removes the entry,
    // and that change may be told while the fixture is being destroyed.
    std::shared_ptr<std::atomic<int>> writes = std::make_shared<std::atomic<int>>(0);
};

TEST_F(ResolverEntry, WrittenOnceAndFlushedOnlyForANewServerOrListedName) {
    start();
    ASSERT_TRUE(written());
    EXPECT_EQ(*written(), (platform::DynamicStore::Dictionary{
                            {"ServerAddresses", {"192.168.1.53"}},
                            {"SupplementalMatchDomains", {"listed.example", "shop.example.co.uk"}},
                            {"SupplementalMatchDomainsNoSearch", 1}}));
    EXPECT_EQ(flushedAfterASecond(), 1);
    // Taken after the first write, so the steps below count from an entry that already stands.
    const int before = *writes;

    pass();  // the same entry
    EXPECT_EQ(*writes, before);
    EXPECT_EQ(flushedAfterASecond(), 0);

    world.config.listText += "new.example\n";  // a new listed name
    pass();
    EXPECT_EQ(*writes, before + 1);
    EXPECT_EQ(flushedAfterASecond(), 1);

    world.config.listText = "listed.example\n";  // fewer names, same servers
    pass();
    EXPECT_EQ(domains(), std::vector<std::string>{"listed.example"});
    // The entry was rewritten, but no name or server is new, so no flush is due.
    EXPECT_EQ(flushedAfterASecond(), 0);

    // The pass has to look at the store itself: by its own memory of the last write nothing has
    // changed.
    world.store.removeValue(SplitRoutes::resolverKey);  // gone from the store: written again
    pass();
    EXPECT_EQ(domains(), std::vector<std::string>{"listed.example"});

    world.physical->nameServers.clear();  // no servers at all: removed, without a flush
    pass();
    EXPECT_FALSE(written());
    EXPECT_EQ(flushedAfterASecond(), 0);
}

TEST_F(ResolverEntry, WithoutATunnelTheNetworkServersAndTheFirstPlanStillFlushes) {
    world.tunnelLinks.tunnels.clear();
    world.routes.routes = {entry("0.0.0.0/0", physical)};
    world.physical->nameServers = {"192.168.1.53", "8.8.8.8"};
    world.global = {"8.8.8.8"};
    start();
    ASSERT_TRUE(written());
    EXPECT_EQ(written()->at("ServerAddresses"), (nlohmann::json{"192.168.1.53", "8.8.8.8"}));
    EXPECT_EQ(flushedAfterASecond(), 1);  // the first plan's, not the entry's
    pass();
    EXPECT_EQ(flushedAfterASecond(), 0);
}

TEST_F(ResolverEntry, RemovedInBlackListModeWhileTheProxyRunsAndOnStop) {
    std::string many;
    // One name more than the resolver's limit of 1000, so 1001 - 1000 = 1 is left out.
    for (int i = 0; i < 1001; ++i) many.append(numbered("n", i)).append(".example\n");
    world.config.listText = many;
    start();
    EXPECT_TRUE(written());
    EXPECT_EQ(Access::tables(*routes).leftOut, 1);
    EXPECT_EQ(logged("split routes: 1 names of the list past the resolver's limit"), 1u);

    world.proxyRunning = true;
    pass();
    EXPECT_FALSE(written());
    // With the entry gone, the count of left-out names goes back to zero as well.
    EXPECT_EQ(Access::tables(*routes).leftOut, 0);

    world.proxyRunning = false;
    pass();
    EXPECT_TRUE(written());
    world.policy = listPolicy(Mode::blocklist, "listed.example");
    pass();
    EXPECT_FALSE(written());

    world.policy = listPolicy(Mode::allowlist, "listed.example");
    pass();
    EXPECT_TRUE(written());
    routes->stopped();
    // Read without settling the clock: the entry is gone by the time stopped() returns.
    EXPECT_FALSE(written());
    EXPECT_TRUE(Access::tables(*routes).resolverDomains.empty());
}

TEST_F(ResolverEntry, RecentAliasesBelowAListedSiteJoinTheListNames) {
    // Moves the clock on first, so that the expired stamp below, one lifetime and a second ago,
    // does not fall below zero.
    time.advance(SplitRoutes::aliasLifetime * 2);
    const auto now = Access::Uptime::now();
    // Put in before start() and expected to survive it. One of the four joins the list: the others
    // are a second too old, outside the listed site's registrable domain, or covered by the listed
    // name already.
    Access::edit(*routes, [&](auto& t) {
        t.aliases["cdn.example.co.uk"] = {now, "shop.example.co.uk"};
        t.aliases["img.example.co.uk"] = {{now.seconds - SplitRoutes::aliasLifetime - 1}, "shop.example.co.uk"};
        t.aliases["cdn.elsewhere.net"] = {now, "listed.example"};
        t.aliases["www.listed.example"] = {now, "listed.example"};  // listed itself
    });
    world.policy = listPolicy(Mode::allowlist, "listed.example\nshop.example.co.uk\n");
    start();
    EXPECT_EQ(domains(), (std::vector<std::string>{"listed.example", "shop.example.co.uk", "cdn.example.co.uk"}));
}

TEST_F(ResolverEntry, AnEntryLeftBeforeStartIsRemoved) {
    world.policy = listPolicy(Mode::blocklist, "listed.example");
    // Written through another session than the watcher's, before the service runs. A black list
    // wants no entry, so start() has to clear what it finds, not just refrain from writing.
    world.session->setTemporaryValue(SplitRoutes::resolverKey, {{"SupplementalMatchDomains", {"old.example"}}});
    start();
    EXPECT_FALSE(written());
}

}  // namespace
}  // namespace fenwarden::testing
