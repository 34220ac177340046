// The network watch against the kernel itself, in a namespace of the test's
// own: veth, tun, tap and bridge links, policy routing, rtnetlink
// notifications and a router advertisement from a peer namespace.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "FenwardenFilter/NetworkWatch/Interfaces.h"
#include "FenwardenFilter/NetworkWatch/NAT64Discovery.h"
#include "FenwardenFilter/NetworkWatch/RouteProbe.h"
#include "FenwardenFilter/NetworkWatch/RoutingSocket.h"
#include "FenwardenFilter/NetworkWatch/StoreFeed.h"
#include "Platform/DynamicStore/PrimaryInterfaceSource.h"
#include "Platform/Network/NWPathMonitor.h"
#include "Support/NetworkNamespace.h"

namespace {

using fenwarden::Interfaces;
using fenwarden::RouteProbe;
using fenwarden::RoutingSocket;
using platform::netlink::LinkKind;
using netnstest::run;

// Waits for the kernel's notices; the limit only keeps a broken test from hanging.
constexpr auto patience = std::chrono::seconds(20);

// Something other threads change, waited for by predicate.
template <typename Value>
class Watched {
public:
    // The change runs under the lock, so it must not call back into this object: the mutex is not
    // recursive.
    void update(const std::function<void(Value&)>& change) {
        std::lock_guard hold(lock);
        change(value);
        changed.notify_all();
    }
    // Returns true as soon as the predicate holds and false when the time limit passes first. The
    // predicate is tested before the first wait, so an update that came earlier is not missed.
    bool waitUntil(const std::function<bool(const Value&)>& holds) {
        std::unique_lock hold(lock);
        return changed.wait_for(hold, patience, [&] { return holds(value); });
    }
    // A snapshot can be examined without the lock while other threads go on adding to the value.
    Value copy() {
        std::lock_guard hold(lock);
        return value;
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    // Value-initialised, so a counter starts at 0 and a list empty.
    Value value{};
};

void writeFile(const char* path, const char* text) {
    std::ofstream(path) << text;
}

// A process in a second namespace that holds the far end of the veth pair
// and sends a router advertisement from it. Forked before the test starts
// any thread; it does one step for each byte it reads.
class Peer {
public:
    // If a pipe or the fork fails, the id stays -1, which the test checks for. In the child fork()
    // returns 0 and serve() never returns, so the lines after the branch run in the parent alone.
    Peer() {
        int toPeer[2];
        int fromPeer[2];
        if (pipe(toPeer) != 0 || pipe(fromPeer) != 0) return;
        pid = fork();
        if (pid == 0) {
            // The child must drop its copy of the writing end, or its read() would never see end
            // of file once the test is gone and the process would linger.
            close(toPeer[1]);
            close(fromPeer[0]);
            serve(toPeer[0], fromPeer[1]);
        }
        // For the same reason the parent gives up the peer's ends: if the peer dies, the read() in
        // step() ends instead of blocking.
        close(toPeer[0]);
        close(fromPeer[1]);
        commands = toPeer[1];
        answers = fromPeer[0];
    }
    pid_t id() const { return pid; }
    // True when the peer did the step.
    bool step() {
        // Blocks until the peer has answered, so after a true result its work is done and the
        // caller can build on it.
        char answer = 0;
        return write(commands, "s", 1) == 1 && read(answers, &answer, 1) == 1 && answer == 'y';
    }

private:
    [[noreturn]] static void serve(int commands, int answers) {
        // From here on this process has a network of its own, into which the parent can move a
        // link by this process's id.
        const bool ready = unshare(CLONE_NEWNET) == 0;
        // Turns off duplicate address detection for links that arrive later, so v1 can send from
        // its link-local address at once instead of waiting for it to leave the tentative state.
        if (ready) writeFile("/proc/sys/net/ipv6/conf/default/accept_dad", "0");
        char command = 0;
        bool ok = ready;
        // Step 1: the namespace is ready. Step 2: bring the moved link up.
        // Step 3: advertise.
        for (int step = 1; step <= 3 && read(commands, &command, 1) == 1; ++step) {
            // A failure sticks: once ok is false, later steps are skipped and answered with "n".
            if (step == 2) ok = ok && std::system("ip link set lo up && ip link set v1 up") == 0;
            if (step == 3) ok = ok && advertise("v1");
            if (write(answers, ok ? "y" : "n", 1) != 1) break;
        }
        // Ends the forked copy without running exit handlers or flushing output buffers inherited
        // from the test.
        _exit(ok ? 0 : 1);
    }

    // A router advertisement without a default router, carrying one PREF64
    // option: 2001:db8:64::/96 for 1800 s.
    static bool advertise(const char* link) {
        // For a raw ICMPv6 socket the kernel fills in the checksum, so the packet below leaves
        // that field zero.
        const int sender = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
        if (sender < 0) return false;
        // Receivers discard neighbour discovery messages whose hop limit is not 255, as that
        // proves they came from the same link.
        int hops = 255;
        unsigned index = if_nametoindex(link);
        setsockopt(sender, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
        setsockopt(sender, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
        sockaddr_in6 allNodes{};
        allNodes.sin6_family = AF_INET6;
        allNodes.sin6_scope_id = index;
        inet_pton(AF_INET6, "ff02::1", &allNodes.sin6_addr);
        // The upper 13 bits hold the lifetime in units of 8 seconds and the lower three a code for
        // the prefix length, 0 for /96. Here 1800 / 8 = 225, and 225 << 3 is 1800 again, sent as
        // the bytes 0x07 and 0x08.
        const uint16_t word = (1800 / 8) << 3;
        const uint8_t packet[] = {134, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                  38, 2, uint8_t(word >> 8), uint8_t(word), 0x20, 0x01, 0x0d, 0xb8, 0, 0x64, 0, 0,
                                  0, 0, 0, 0};
        const bool sent = sendto(sender, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&allNodes),
                                 sizeof allNodes) == ssize_t(sizeof packet);
        close(sender);
        return sent;
    }

    pid_t pid = -1;
    int commands = -1;
    int answers = -1;
};

// A missing key and a key without an interface both give nullopt, so callers can compare the
// result directly.
std::optional<std::string> primaryInterface(platform::DynamicStore& store) {
    const auto value = store.value(platform::PrimaryInterfaceSource::ipv4Key);
    if (!value || !value->contains("PrimaryInterface")) return std::nullopt;
    return (*value)["PrimaryInterface"].get<std::string>();
}

// True when the wanted messages occur in this order, with others allowed in between: A, X, B holds
// A, B, but B, A does not. The kernel may send notices the test did not ask for, so an exact
// comparison would be too strict.
bool hasSubsequence(const std::vector<RoutingSocket::Message>& heard,
                    const std::vector<RoutingSocket::Message>& wanted) {
    size_t next = 0;
    for (const auto& message : heard) {
        if (next < wanted.size() && message == wanted[next]) ++next;
    }
    return next == wanted.size();
}

RoutingSocket::Message message(int32_t type, int32_t flags = 0) {
    RoutingSocket::Message made;
    made.type = type;
    made.flags = flags;
    return made;
}

// A table without prefixes or failure, so NAT64 adds nothing to what Interfaces reports about the
// links.
struct NoNAT64 final : Interfaces::NAT64Table {
    std::vector<fenwarden::NAT64::Prefix> prefixes(const std::string&) const override { return {}; }
    std::optional<int> failure() const override { return std::nullopt; }
};

// The order of the steps matters: the peer is forked before any thread exists, since a fork copies
// only the calling thread, and each block builds on the links, routes and rules left by the one
// before.
TEST(NetworkWatchNamespaceTest, TheWatchFollowsTheKernel) {
    if (!netnstest::inChild()) return netnstest::runInChild("NetworkWatchNamespaceTest.TheWatchFollowsTheKernel");
    netnstest::enterNewNamespace();
    Peer peer;
    ASSERT_GT(peer.id(), 0);
    // The peer must have its own namespace before v1 is moved by its process id, or v1 would stay
    // in this one.
    ASSERT_TRUE(peer.step());

    ASSERT_TRUE(run("ip link set lo up && ip link add v0 type veth peer name v1 && "
                    "ip link set v1 netns " + std::to_string(peer.id())));
    // A veth end has carrier only while both ends are up, so v1 goes up before v0 is put to use.
    ASSERT_TRUE(peer.step());
    ASSERT_TRUE(run("ip addr add 10.9.0.1/24 dev v0 && ip link set v0 up && "
                    "ip route add default via 10.9.0.254 dev v0 && "
                    "ip tuntap add tun0 mode tun && ip addr add 10.8.0.2/32 dev tun0 && ip link set tun0 up && "
                    "ip route add 1.1.1.1/32 dev tun0 && ip tuntap add tap0 mode tap && "
                    "ip link add br0 type bridge"));

    // Kinds from the live link dump.
    NoNAT64 noNAT64;
    Interfaces interfaces(Interfaces::Kernel::system(), platform::netlink::LinkTypeHints::none(), noNAT64,
                          platform::Clock::system(), platform::Logger("test", "filter"));
    EXPECT_EQ(interfaces.kind("v0"), LinkKind::wired);
    EXPECT_EQ(interfaces.kind("br0"), LinkKind::wired);
    EXPECT_EQ(interfaces.kind("tun0"), LinkKind::tunnel);
    // A tap link counts as a tunnel although it carries Ethernet frames.
    EXPECT_EQ(interfaces.kind("tap0"), LinkKind::tunnel);
    EXPECT_EQ(interfaces.kind("lo"), LinkKind::loopback);
    EXPECT_TRUE(interfaces.isRealNetwork("v0"));
    EXPECT_FALSE(interfaces.isRealNetwork("tun0"));

    // The store's primary interface follows the routing socket.
    RoutingSocket socket(RoutingSocket::Reader::system(), platform::Logger("test", "filter"));
    Watched<std::vector<RoutingSocket::Message>> first;
    Watched<std::vector<RoutingSocket::Message>> second;
    socket.listen([&](const RoutingSocket::Message& heard) { first.update([&](auto& all) { all.push_back(heard); }); });
    socket.listen([&](const RoutingSocket::Message& heard) { second.update([&](auto& all) { all.push_back(heard); }); });
    platform::DynamicStore store;
    Watched<std::optional<std::string>> primary;
    platform::DispatchQueue storeQueue("store-watch");
    auto watching = store.session("test");
    // The watch is set before the feed starts, so no value it publishes is missed. The handler
    // reads the store again and notes the current value.
    watching->watch({platform::PrimaryInterfaceSource::ipv4Key}, {}, storeQueue, [&](const auto&) {
        primary.update([&](auto& value) { value = primaryInterface(store); });
    });
    fenwarden::feedPrimaryInterface(socket, std::make_shared<platform::PrimaryInterfaceSource>(
                                                store, platform::PrimaryInterfaceSource::kernelLookup()));
    EXPECT_EQ(primaryInterface(store), "tun0");

    RouteProbe probe(RouteProbe::Kernel::system(), interfaces, store, platform::Clock::system(),
                     platform::Logger("test", "filter"));
    EXPECT_EQ(probe.table("1.1.1.1"), "tun0");
    EXPECT_EQ(probe.table("8.8.8.8"), "v0");
    // No IPv6 route was added for this address, so the lookup has no answer.
    EXPECT_EQ(probe.table("2001:db8::1"), std::nullopt);
    EXPECT_EQ(probe.interfaceFor("1.1.1.1"), "tun0");
    EXPECT_EQ(probe.interfaceFor("8.8.8.8"), "v0");
    EXPECT_EQ(probe.interfaceOwning("10.9.0.1", true), "v0");
    EXPECT_EQ(probe.interfaceOwning("10.8.0.2", true), "tun0");
    EXPECT_EQ(probe.defaultRoute(true), "tun0");

    ASSERT_TRUE(run("ip route del 1.1.1.1/32 dev tun0"));
    // The deletion reaches the store through the routing socket on another thread, so the value
    // has to be waited for.
    EXPECT_TRUE(primary.waitUntil([](const auto& value) { return value == "v0"; }));
    EXPECT_EQ(probe.defaultRoute(true), "v0");
    EXPECT_FALSE(probe.defaultIsTunnel());

    // A VPN that routes by rule and table of its own is the default route.
    ASSERT_TRUE(run("ip route add default dev tun0 table 51820 && "
                    "ip rule add not fwmark 51820 table 51820"));
    // The main table still has its default on v0, so only a lookup that honours policy rules can
    // arrive at tun0.
    EXPECT_TRUE(primary.waitUntil([](const auto& value) { return value == "tun0"; }));
    EXPECT_EQ(probe.defaultRoute(true), "tun0");
    // With the rule gone, public addresses leave through v0 again, which the path monitor's check
    // below relies on.
    ASSERT_TRUE(run("ip rule del not fwmark 51820 table 51820"));

    // Static host routes through a gateway, ours (protocol 245) left out.
    ASSERT_TRUE(run("ip addr add 10.9.0.5/24 dev v0 && "
                    "ip route add 192.0.2.7/32 via 10.9.0.254 dev v0 proto static && "
                    "ip route add 192.0.2.8/32 via 10.9.0.254 dev v0 proto 245 && ip link set tap0 up"));
    const auto hostRoutes = probe.hostRoutes();
    EXPECT_NE(std::find(hostRoutes.begin(), hostRoutes.end(), RouteProbe::HostRoute{0xC0000207, "v0"}),
              hostRoutes.end());
    EXPECT_EQ(std::find_if(hostRoutes.begin(), hostRoutes.end(),
                           [](const auto& route) { return route.destination == 0xC0000208; }),
              hostRoutes.end());
    EXPECT_TRUE(probe.hasRealHostRoute("192.0.2.7"));
    EXPECT_FALSE(probe.hasRealHostRoute("192.0.2.8"));

    // These follow the order of the commands above: the address, the static route, the route with
    // protocol 245 and tap0 going up. Protocol 245 is reported with the steering flag in place of
    // the static one.
    const std::vector<RoutingSocket::Message> wanted{
        message(RoutingSocket::addressAdded),
        message(RoutingSocket::routeAdded,
                RoutingSocket::gatewayFlag | RoutingSocket::hostFlag | RoutingSocket::staticFlag),
        message(RoutingSocket::routeAdded,
                RoutingSocket::gatewayFlag | RoutingSocket::hostFlag | RouteProbe::steeringFlag),
        message(RoutingSocket::linkChanged),
    };
    EXPECT_TRUE(first.waitUntil([&](const auto& heard) { return hasSubsequence(heard, wanted); }));
    EXPECT_TRUE(second.waitUntil([&](const auto& heard) { return hasSubsequence(heard, wanted); }));
    // Both heard the same messages in the same order; one may be a message ahead.
    const auto heardFirst = first.copy();
    const auto heardSecond = second.copy();
    const size_t common = std::min(heardFirst.size(), heardSecond.size());
    EXPECT_TRUE(std::equal(heardFirst.begin(), heardFirst.begin() + common, heardSecond.begin()));

    // The path monitor hears of the tunnel going down.
    Watched<std::vector<platform::NWPath>> paths;
    platform::NWPathMonitor monitor;
    // Set before start(), so the first path is not lost.
    monitor.pathUpdateHandler = [&](const platform::NWPath& path) {
        paths.update([&](auto& all) { all.push_back(path); });
    };
    monitor.start(platform::DispatchQueue("path-watch"));
    const auto lists = [](const platform::NWPath& path, const std::string& name) {
        return std::any_of(path.availableInterfaces.begin(), path.availableInterfaces.end(),
                           [&](const auto& interface) { return interface.name == name; });
    };
    ASSERT_TRUE(paths.waitUntil([&](const auto& all) { return !all.empty(); }));
    const auto before = paths.copy().back();
    EXPECT_EQ(before.status, platform::NWPath::Status::satisfied);
    ASSERT_FALSE(before.availableInterfaces.empty());
    EXPECT_EQ(before.availableInterfaces[0].name, "v0");  // the route of public addresses
    EXPECT_EQ(before.availableInterfaces[0].type, platform::NWInterface::InterfaceType::wiredEthernet);
    EXPECT_TRUE(lists(before, "tun0"));
    EXPECT_TRUE(lists(before, "lo"));
    ASSERT_TRUE(run("ip link set tun0 down"));
    // back() has an element here, since the earlier wait saw one path and the list only grows.
    EXPECT_TRUE(paths.waitUntil([&](const auto& all) { return !lists(all.back(), "tun0"); }));
    monitor.cancel();

    // A PREF64 option from the peer reaches the discoverer.
    fenwarden::NAT64Discovery discovery(
        platform::Clock::system(), [](const std::string&) { return std::vector<fenwarden::IPv6::Address>{}; },
        [](const fenwarden::IPv6::Address&) { return std::optional<std::string>(); });
    Watched<int> discovered;
    // The callback is in place before listening starts, so the first discovery is counted.
    discovery.onChange([&] { discovered.update([](int& count) { ++count; }); });
    discovery.listen();
    ASSERT_EQ(discovery.failure(), std::nullopt);
    // The peer advertises just once, so this step has to come after listen().
    ASSERT_TRUE(peer.step());
    EXPECT_TRUE(discovered.waitUntil([](int count) { return count > 0; }));
    const auto expected = fenwarden::NAT64::Prefix::fromBytes(*fenwarden::IPv6::parse("2001:db8:64::"), 96);
    EXPECT_EQ(discovery.prefixes("v0"), (std::vector<fenwarden::NAT64::Prefix>{*expected}));
    // The discoverer's reader thread lives on; the process ends with the test.
    std::fflush(nullptr);
    // _exit() runs no destructors, so nothing waits for that thread, and it flushes no buffers,
    // which is why fflush() comes first. The exit status carries the test's result.
    _exit(testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace
