// Kernel routes and the physical network against the kernel itself, in a
// namespace of the test's own: a veth link with the default route, a tun link
// that takes the traffic, and the policy rules of a tunnel that routes by a
// table of its own.

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <gtest/gtest.h>

#include "FenwardenFilter/NetworkWatch/Interfaces.h"
#include "FenwardenFilter/NetworkWatch/RouteProbe.h"
#include "FilterExtension/SplitRoutes/KernelRoutes.h"
#include "FilterExtension/SplitRoutes/NetworkStoreFeeder.h"
#include "FilterExtension/SplitRoutes/SplitRoutes.h"
#include "Support/NetworkNamespace.h"

namespace {

using fenwarden::IPNetwork;
using fenwarden::KernelRoutes;
using fenwarden::SplitRoutes;
using platform::Bytes;
using Change = KernelRoutes::Change;
using Kind = KernelRoutes::Reply::Kind;
using netnstest::run;

constexpr const char* namespacePrefix = "fenwarden-routes";

IPNetwork net(const char* address, int prefix) {
    return IPNetwork::fromBytes(IPNetwork::fromAddress(address)->bytes(), prefix).value();
}

// Runs the test in a child inside a fresh named namespace that `setUp`
// prepares from outside; `child` is set in the child, which goes on with the test.
void inPreparedNamespace(const std::string& test, const std::function<bool(const netnstest::NamedNamespace&)>& setUp,
                         bool& child) {
    // The function runs twice, in two processes. The parent builds the namespace and starts the
    // named test again; the child takes the first branch, and on return its caller carries on with
    // the checks.
    child = netnstest::inChild();
    // Both sides must arrive at the same name: the parent uses its own pid and the child its
    // parent's. With a parent of pid 4000, both build the name from 4000 and the shared prefix.
    if (child) return netnstest::enterNamedNamespace(netnstest::namespaceNameFor(getppid(), namespacePrefix));
    // A skip returns from this helper, not from the test body. `child` is still false then, so the
    // caller's own check ends the test.
    if (geteuid() != 0) GTEST_SKIP() << "named network namespaces need root";
    // The object stays in scope until runInChild returns, because the child enters the namespace
    // by its name.
    netnstest::NamedNamespace space(netnstest::namespaceNameFor(getpid(), namespacePrefix));
    if (!space.exists()) GTEST_SKIP() << "this machine refuses network namespaces";
    if (setUp(space)) netnstest::runInChild(test);
}

bool vethAndTun(const netnstest::NamedNamespace& space) {
    return run(space.ip("link set lo up") + " && " + space.ip("link add v0 type veth peer name v1") + " && " +
               space.ip("link set v0 up") + " && " + space.ip("link set v1 up") + " && " +
               space.ip("addr add 10.9.0.1/24 dev v0") + " && " +
               space.ip("-6 addr add 2001:db8:9::1/64 dev v0 nodad") + " && " +
               space.ip("route add default via 10.9.0.254 dev v0") + " && " +
               space.ip("tuntap add tun0 mode tun") + " && " + space.ip("addr add 10.8.0.2/32 dev tun0") + " && " +
               space.ip("link set tun0 up"));
}

// An empty table that reports no failure, so Interfaces reads it as a network without NAT64 and
// not as a read that went wrong.
struct NoNAT64 final : fenwarden::Interfaces::NAT64Table {
    std::vector<fenwarden::NAT64::Prefix> prefixes(const std::string&) const override { return {}; }
    std::optional<int> failure() const override { return std::nullopt; }
};

// Returns the first match, as a pointer into the caller's vector: it is valid while that vector is
// unchanged, and two results from one vector can be compared to see which entry comes first.
const KernelRoutes::Entry* find(const std::vector<KernelRoutes::Entry>& entries, const IPNetwork& destination,
                                uint32_t interface) {
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const KernelRoutes::Entry& entry) {
        return entry.net == destination && entry.interface == interface;
    });
    return found == entries.end() ? nullptr : &*found;
}

TEST(KernelRoutesNamespace, RoutesAreWrittenAskedAndRemoved) {
    bool child = false;
    inPreparedNamespace("KernelRoutesNamespace.RoutesAreWrittenAskedAndRemoved",
                                           [](const netnstest::NamedNamespace& space) {
                                               return vethAndTun(space) &&
                                                      run(space.ip("route add 0.0.0.0/1 dev tun0") + " && " +
                                                          space.ip("route add 128.0.0.0/1 dev tun0") + " && " +
                                                          space.ip("route add 203.0.113.0/24 via 10.9.0.254 metric 100"));
                                           },
                                           child);
    // The parent, and a skipped run, stop here; the index lookups below make sense only inside the
    // namespace.
    if (!child) return;
    auto& routes = KernelRoutes::system();
    const uint32_t v0 = if_nametoindex("v0");
    const uint32_t tun0 = if_nametoindex("tun0");
    const Bytes router{10, 9, 0, 254};
    const auto host = net("192.0.2.7", 32);

    // Adding the same route twice is refused with EEXIST; it neither replaces the first one nor
    // counts as success.
    EXPECT_EQ(routes.send(Change::add, host, router, v0), 0);
    EXPECT_EQ(routes.send(Change::add, host, router, v0), EEXIST);

    const auto under = routes.lookup(net("1.2.3.4", 32));
    ASSERT_EQ(under.kind, Kind::route);
    EXPECT_EQ(*under.entry, (KernelRoutes::Entry{net("0.0.0.0", 1), tun0, std::nullopt, 0x800}));
    EXPECT_FALSE(under.entry->isOwn());

    const auto ours = routes.lookup(host);
    ASSERT_EQ(ours.kind, Kind::route);
    EXPECT_EQ(*ours.entry, (KernelRoutes::Entry{host, v0, router,
                                                KernelRoutes::own | KernelRoutes::host | KernelRoutes::gateway}));
    EXPECT_TRUE(ours.entry->isOwn());
    EXPECT_EQ(routes.lookup(net("2001:db8:ffff::1", 128)).kind, Kind::noRoute);

    // Someone else's route of the same destination stays, asked first or not.
    const auto foreign = net("203.0.113.0", 24);
    // With false, remove looks first and finds a route that is not ours. With true it writes
    // straight away, and ESRCH shows that the deletion itself does not match a foreign route
    // either.
    EXPECT_EQ(routes.remove(foreign, false), ESRCH);
    EXPECT_EQ(routes.remove(foreign, true), ESRCH);
    EXPECT_EQ(routes.lookup(foreign).entry->net, foreign);
    // Ours beside it goes, theirs stays.
    EXPECT_EQ(routes.send(Change::add, foreign, router, v0), 0);
    // Two routes now share one prefix, and the lookup returns the one with the lower metric. Ours
    // is chosen, so it ranks before the foreign route's 100.
    EXPECT_TRUE(routes.lookup(foreign).entry->isOwn());
    EXPECT_EQ(routes.remove(foreign, false), 0);
    const auto theirs = routes.lookup(foreign);
    ASSERT_EQ(theirs.kind, Kind::route);
    EXPECT_EQ(theirs.entry->net, foreign);
    EXPECT_FALSE(theirs.entry->isOwn());

    // IPv6 through a link-local router, on the given interface.
    const auto v6 = net("2001:db8:1::", 48);
    // A link-local router means nothing without its link, so the interface index has to go with
    // it.
    const Bytes fe80{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(routes.send(Change::add, v6, fe80, v0), 0);
    const auto ours6 = routes.lookup(net("2001:db8:1::5", 128));
    ASSERT_EQ(ours6.kind, Kind::route);
    EXPECT_EQ(*ours6.entry, (KernelRoutes::Entry{v6, v0, fe80, KernelRoutes::own | KernelRoutes::gateway}));

    // The table shows ours and everybody else's with their flags.
    const auto table = routes.dump(AF_INET);
    ASSERT_TRUE(table);
    const auto* ownEntry = find(*table, host, v0);
    ASSERT_TRUE(ownEntry);
    // The mask picks the four flags under test and leaves out others. Having `cloned` in it also
    // proves that the dumped entry is not a clone.
    EXPECT_EQ(ownEntry->flags & (KernelRoutes::own | KernelRoutes::host | KernelRoutes::gateway | KernelRoutes::cloned),
              KernelRoutes::own | KernelRoutes::host | KernelRoutes::gateway);
    const auto* defaultEntry = find(*table, net("0.0.0.0", 0), v0);
    ASSERT_TRUE(defaultEntry);
    EXPECT_EQ(defaultEntry->router, router);
    EXPECT_EQ(defaultEntry->flags & (KernelRoutes::own | KernelRoutes::gateway), KernelRoutes::gateway);
    const auto* half = find(*table, net("128.0.0.0", 1), tun0);
    ASSERT_TRUE(half);
    EXPECT_EQ(half->flags & (KernelRoutes::own | KernelRoutes::gateway), 0);
    EXPECT_FALSE(find(*table, net("10.9.0.1", 32), v0));  // local addresses are no routes
    const auto table6 = routes.dump(AF_INET6);
    ASSERT_TRUE(table6);
    ASSERT_TRUE(find(*table6, v6, v0));
    EXPECT_TRUE(find(*table6, v6, v0)->isOwn());

    EXPECT_EQ(routes.remove(host, false), 0);
    // With the /32 gone, the address falls back to the upper half on tun0, since 192 is above 127.
    EXPECT_EQ(routes.lookup(host).entry->net, net("128.0.0.0", 1));
    EXPECT_EQ(routes.remove(v6, false), 0);
    EXPECT_EQ(routes.lookup(v6).kind, Kind::noRoute);
}

TEST(KernelRoutesNamespace, ATunnelRoutedByItsOwnTableIsPieced) {
    bool child = false;
    inPreparedNamespace("KernelRoutesNamespace.ATunnelRoutedByItsOwnTableIsPieced",
                                           [](const netnstest::NamedNamespace& space) {
                                               // `ip rule add` places a new rule before the
                                               // existing ones, so the last one here is asked
                                               // first: main without its /0 routes, then table
                                               // 51820 for traffic without the mark, then main in
                                               // full. Unmarked traffic thus keeps its link routes
                                               // but takes the tunnel's default.
                                               return vethAndTun(space) &&
                                                      run(space.ip("route add default dev tun0 table 51820") + " && " +
                                                          space.ip("rule add not fwmark 51820 table 51820") + " && " +
                                                          space.ip("rule add table main suppress_prefixlength 0"));
                                           },
                                           child);
    if (!child) return;
    auto& routes = KernelRoutes::system();
    const uint32_t v0 = if_nametoindex("v0");
    const uint32_t tun0 = if_nametoindex("tun0");

    const auto table = routes.dump(AF_INET);
    ASSERT_TRUE(table);
    const auto* tunnelDefault = find(*table, net("0.0.0.0", 0), tun0);
    const auto* mainDefault = find(*table, net("0.0.0.0", 0), v0);
    // Both default routes must be in the dump, as the next line compares their positions in the
    // same vector.
    ASSERT_TRUE(tunnelDefault && mainDefault);
    EXPECT_LT(tunnelDefault, mainDefault);  // as the kernel ranks them
    // The kernel's own choice for an outside address agrees with the order of the dump.
    EXPECT_EQ(routes.lookup(net("1.2.3.4", 32)).entry->interface, tun0);

    auto both = *table;
    const auto table6 = routes.dump(AF_INET6);
    ASSERT_TRUE(table6);
    // Tunnels are worked out from the routes of both families in one list.
    both.insert(both.end(), table6->begin(), table6->end());
    NoNAT64 noNAT64;
    fenwarden::Interfaces interfaces(fenwarden::Interfaces::Kernel::system(), platform::netlink::LinkTypeHints::none(),
                                     noNAT64, platform::Clock::system(), platform::Logger("test", "filter"));
    platform::DynamicStore store;
    fenwarden::RouteProbe probe(fenwarden::RouteProbe::Kernel::system(), interfaces, store, platform::Clock::system(),
                                platform::Logger("test", "filter"));
    const auto links = SplitRoutes::Links::watchedBy(interfaces, probe);
    const auto found = SplitRoutes::tunnels(both, *links);
    EXPECT_EQ(found.tunnels, std::set<uint32_t>{tun0});
    // tun0 counts as pieced although it has one /0 in a table of its own and no /1 halves. v0 is
    // in neither set, despite its default route.
    EXPECT_EQ(found.pieced, std::set<uint32_t>{tun0});

    // The physical network, through the store that the kernel's links feed:
    // only the main table's default routes make services.
    fenwarden::NetworkStoreFeeder feeder(store, fenwarden::NetworkStoreFeeder::Source::system());
    // The store must be filled before it is read: the service order and the current network below
    // both come from it.
    feeder.renew();
    EXPECT_EQ(store.value("Setup:/Network/Global/IPv4"), (platform::DynamicStore::Dictionary{{"ServiceOrder", {"v0"}}}));
    const auto network = SplitRoutes::Network::current(store, *links);
    ASSERT_TRUE(network);
    EXPECT_EQ(network->interface, "v0");
    EXPECT_EQ(network->index, v0);
    EXPECT_EQ(network->router4, (Bytes{10, 9, 0, 254}));
    // v0 has an IPv6 address but there is no IPv6 default route, so no IPv6 router is known.
    EXPECT_EQ(network->router6, std::nullopt);
}

}  // namespace
