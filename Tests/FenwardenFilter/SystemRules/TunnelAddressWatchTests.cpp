/*
 * A tunnel guard is fed a list of made-up interfaces and a clock moved by hand, and its tunnel and
 * real addresses are checked after each routing message. watchRoutes reads the interfaces and
 * registers a listener; later messages about addresses, or a notice that messages were lost, make
 * the guard read them again. New tunnel addresses move the epoch, and the second callback is
 * expected where the guard holds entries. An address whose tunnel is gone still counts for a while
 * if something is guarded.
 */
#include "FenwardenFilter/SystemRules/TunnelGuard.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/socket.h>

#include "Platform/Dispatch/ManualTimeScope.h"

using fenwarden::Interfaces;
using fenwarden::RoutingSocket;
using fenwarden::TunnelGuard;
using Addresses = TunnelGuard::Addresses;

namespace {

// The text must be a valid address, as the parsed result is used directly. The family follows from
// it: "fe80::1" gives AF_INET6.
Interfaces::Entry entry(const std::string& name, const std::string& address, uint32_t flags = IFF_UP) {
    const auto host = fenwarden::IPNetwork::fromAddress(address);
    const auto bytes = host->bytes();
    return {name, flags, host->v6() ? AF_INET6 : AF_INET, platform::Bytes(bytes.begin(), bytes.end()), std::nullopt};
}

class RealNames final : public fenwarden::RealNetworkCheck {
public:
    bool isRealNetwork(const std::string& name) override { return name == "eth0"; }
};

// eth0 is a real network, everything else a tunnel; lo carries the loopback flag.
class FakeNetwork final : public TunnelGuard::Network {
public:
    // The sorting is done by the guard's own addressesOf; just the list and the check for real
    // networks are made up. `reads` shows whether a message led to a reading.
    Addresses interfaceAddresses() override {
        ++reads;
        RealNames names;
        return TunnelGuard::addressesOf(entries, names);
    }
    // Kept so that a test can call the listener itself, as the routing socket would on a message.
    void listen(RoutingSocket::Listener listener) override { listeners.push_back(std::move(listener)); }

    std::vector<Interfaces::Entry> entries{entry("eth0", "192.168.1.20"), entry("lo", "127.0.0.1", IFF_LOOPBACK)};
    std::vector<RoutingSocket::Listener> listeners;
    int reads = 0;
};

const RoutingSocket::Message addressAdded{RoutingSocket::addressAdded, 0, 0, false};
// A lost notice does not say what changed, so the guard has to read the addresses again.
const RoutingSocket::Message lostNotice{0, 0, 0, true};

class TunnelAddressWatchTest : public testing::Test {
protected:
    // Every test therefore starts with one reading done, one listener registered and both counters
    // at 0.
    void SetUp() override {
        guard.watchRoutes({[this] { ++networkCalls; }, [this] { ++changedCalls; }});
    }
    void tunnelUp(const std::string& address) { network.entries.push_back(entry("tun0", address)); }
    void tunnelDown() { std::erase_if(network.entries, [](const auto& e) { return e.name == "tun0"; }); }
    std::set<std::string> tunnelKeys() {
        std::set<std::string> keys;
        for (const auto& [address, at] : guard.tunnels) keys.insert(address);
        return keys;
    }
    // One open flow is enough for holdsEntries() to be true, which is what "guarded" means in
    // these tests.
    void guardSomething() {
        guard.flowOpened(nullptr, platform::UUID::random(), TunnelGuard::Target::port("5000"), "5000", std::nullopt,
                         platform::NEFilterNewFlowVerdict::allow(), false);
    }

    platform::ManualTimeScope time;
    FakeNetwork network;
    // Takes the network above by reference, so it must be declared after it, to be made later and
    // destroyed first.
    TunnelGuard guard{std::nullopt, network};
    int networkCalls = 0;
    int changedCalls = 0;
};

TEST_F(TunnelAddressWatchTest, SplitsAddressesIntoTunnelAndRealSets) {
    network.entries = {entry("eth0", "192.168.1.20"), entry("eth0", "fe80::1"), entry("eth0", "2001:db8::20"),
                       entry("tun0", "10.8.0.2"),     entry("tun0", "fd00::2"), entry("tun0", "fe80::2"),
                       entry("tun0", "0.1.2.3"),      entry("lo", "127.0.0.1", IFF_LOOPBACK),
                       entry("lo", "::1", IFF_LOOPBACK),
                       {"eth0", IFF_UP, AF_PACKET, std::nullopt, 6}};
    EXPECT_EQ(network.interfaceAddresses(),
              (Addresses{{"10.8.0.2", "fd00::2"}, {"192.168.1.20", "2001:db8::20"}}));
}

TEST_F(TunnelAddressWatchTest, InstallingReadsOnceAndRegistersOnce) {
    EXPECT_EQ(guard.realAddresses, std::set<std::string>{"192.168.1.20"});
    EXPECT_FALSE(guard.hasTunnel());
    tunnelUp("10.8.0.2");
    // The second call reads again and so finds tun0, but adds no second listener. It replaces the
    // callbacks: the lost notice below adds 10, not 1.
    guard.watchRoutes({[this] { networkCalls += 10; }, nullptr});
    EXPECT_EQ(network.listeners.size(), 1u);
    EXPECT_TRUE(guard.hasTunnel());
    EXPECT_EQ(guard.tunnels, (std::map<std::string, double>{{"10.8.0.2", time.clock().uptime()}}));
    // Installing is no change of the tunnel addresses.
    EXPECT_EQ(guard.currentEpoch(), 0u);
    EXPECT_EQ(guard.tunnelsChangedAt, -INFINITY);
    network.listeners[0](lostNotice);
    EXPECT_EQ(networkCalls, 10);
}

TEST_F(TunnelAddressWatchTest, TunnelChangesMoveTheEpochAndCallTheListeners) {
    struct Step { const char* name; std::function<void()> change; RoutingSocket::Message message; bool guarded;
                  uint64_t epoch; int network; int changed; };
    // The first step brings the tunnel up, but a route message causes no reading, so the second
    // step's address message is what finds it. A lost notice calls the network callback even with
    // nothing new; a link change without news does not.
    const std::vector<Step> steps{
        {"route message ignored", [this] { tunnelUp("10.8.0.2"); }, {RoutingSocket::routeAdded, 0, 0, false},
         false, 0, 0, 0},
        {"tunnel up, nothing guarded", [] {}, addressAdded, false, 1, 1, 0},
        {"lost notice, nothing new", [] {}, lostNotice, false, 1, 2, 0},
        {"second tunnel while guarded", [this] { tunnelUp("10.9.0.2"); }, addressAdded, true, 2, 3, 1},
        {"link change, nothing new", [] {}, {RoutingSocket::linkChanged, 0, 0, false}, true, 2, 3, 1},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        time.advance(7);
        step.change();
        if (step.guarded && !guard.holdsEntries()) guardSomething();
        const int readsBefore = network.reads;
        network.listeners[0](step.message);
        EXPECT_EQ(guard.currentEpoch(), step.epoch);
        EXPECT_EQ(networkCalls, step.network);
        EXPECT_EQ(changedCalls, step.changed);
        if (step.message.type == RoutingSocket::routeAdded) {
            EXPECT_EQ(network.reads, readsBefore);
        }
    }
    // The last change came in the fourth step, and the fifth moved the clock on by 7 s without
    // one.
    EXPECT_EQ(guard.tunnelsChangedAt, time.clock().uptime() - 7);
}

TEST_F(TunnelAddressWatchTest, ALeftTunnelCountsForTenMinutesWhileGuarded) {
    tunnelUp("10.8.0.2");
    guard.routeMessage(addressAdded);
    guardSomething();
    tunnelDown();
    // The ten minutes run from when the address was last seen up, not from this message: 10 +
    // 589.9 is 599.9 s and still counts, and 0.1 s more makes 600 and ends it.
    time.advance(10);
    guard.routeMessage(addressAdded);
    EXPECT_FALSE(guard.hasTunnel());
    EXPECT_EQ(tunnelKeys(), std::set<std::string>{"10.8.0.2"});
    // Keeping the address is no change for the listener; dropping it at 600 s is, and makes the
    // one call.
    EXPECT_EQ(changedCalls, 0);

    time.advance(589.9);
    guard.routeMessage(lostNotice);
    EXPECT_EQ(tunnelKeys(), std::set<std::string>{"10.8.0.2"});
    time.advance(0.1);
    guard.routeMessage(lostNotice);
    EXPECT_TRUE(tunnelKeys().empty());
    EXPECT_EQ(changedCalls, 1);
}

TEST_F(TunnelAddressWatchTest, UnguardedOrRealAddressesLeaveTheTunnelsAtOnce) {
    tunnelUp("10.8.0.2");
    guard.routeMessage(addressAdded);
    tunnelDown();
    guard.routeMessage(addressAdded);
    EXPECT_TRUE(tunnelKeys().empty());

    guardSomething();
    tunnelUp("10.8.0.2");
    guard.routeMessage(addressAdded);
    tunnelDown();
    // The address now belongs to a real network, so it leaves the tunnels at once although
    // something is guarded.
    network.entries.push_back(entry("eth0", "10.8.0.2"));
    guard.routeMessage(addressAdded);
    EXPECT_TRUE(tunnelKeys().empty());
    EXPECT_EQ(guard.realAddresses, (std::set<std::string>{"10.8.0.2", "192.168.1.20"}));
    // The tunnel coming up while guarded and its address turning real make two calls; the changes
    // before guardSomething() made none.
    EXPECT_EQ(changedCalls, 2);
}

}  // namespace
