#include <gtest/gtest.h>
#include <sched.h>

#include <fcntl.h>
#include <limits>
#include <thread>

#include "FilterExtension/DNSProxy/DNSProxyProvider.h"
#include "FilterExtension/DNSProxy/DNSTestSupport.h"
#include "FilterExtension/DNSProxy/FlowOwners.h"
#include "FilterExtension/DNSProxy/ProxyHarness.h"
#include "Platform/AppProxy/DNSProxyHost.h"
#include "Support/CommandOutput.h"
#include "Support/NetworkNamespace.h"

namespace fenwarden {
namespace {

using dnstest::answer;
using dnstest::framed;
using dnstest::idOf;
using dnstest::query;
using platform::Bytes;

// Runs `make` with the calling thread moved into the named namespace, so
// that the sockets it makes live there.
template <typename Make>
auto inNamespace(const std::string& name, Make make) {
    decltype(make()) made{};
    std::thread([&] {
        const int descriptor = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor >= 0 && setns(descriptor, CLONE_NEWNET) == 0) made = make();
        if (descriptor >= 0) close(descriptor);
    }).join();
    return made;
}

// A program's socket in the test's namespace.
int programSocket(int type) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    timeval patience{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    return fd;
}

sockaddr_in endpoint(const char* host, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, host, &address.sin_addr);
    return address;
}

std::optional<Bytes> askUDP(int fd, const char* server, const Bytes& message, sockaddr_in* from = nullptr) {
    const auto to = endpoint(server, 53);
    ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    Bytes reply(65536);
    sockaddr_in source{};
    socklen_t length = sizeof source;
    const ssize_t count = ::recvfrom(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&source), &length);
    if (count < 0) return std::nullopt;
    if (from) *from = source;
    reply.resize(size_t(count));
    return reply;
}

uint16_t localPortOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A fake DNS server on 10.53.0.2 in a namespace behind a veth; the test's
// own namespace holds the program, the proxy and the interception.
TEST(DNSProxyNamespaceTest, QueriesAreInterceptedForwardedAndAnsweredFromTheAddressAsked) {
    if (!netnstest::inChild()) {
        return netnstest::runInChild("DNSProxyNamespaceTest.QueriesAreInterceptedForwardedAndAnsweredFromTheAddressAsked");
    }
    netnstest::enterNewNamespace();
    const std::string peer = netnstest::namespaceNameFor(getpid(), "fw-dns");
    netnstest::NamedNamespace server(peer);
    if (!server.exists()) _exit(netnstest::refusedStatus);
    ASSERT_TRUE(netnstest::run("ip link set lo up"));
    ASSERT_TRUE(netnstest::run("ip link add v0 type veth peer name v1 netns " + peer));
    ASSERT_TRUE(netnstest::run("ip addr add 10.53.0.1/24 dev v0 && ip link set v0 up"));
    ASSERT_TRUE(netnstest::run(server.ip("addr add 10.53.0.2/24 dev v1") + " && " + server.ip("link set v1 up") +
                               " && " + server.ip("link set lo up")));

    auto udpServer = inNamespace(peer, [] { return std::make_shared<dnstest::LoopbackServer>("10.53.0.2", 53); });
    auto tcpServer = inNamespace(peer, [] { return std::make_shared<dnstest::LoopbackTCPServer>("10.53.0.2", 53); });
    ASSERT_TRUE(udpServer && udpServer->isBound());
    dnstest::LoopbackServer localResolver("127.0.0.1", 53);
    ASSERT_TRUE(localResolver.isBound());

    std::mutex namedLock;
    std::vector<std::string> named;
    // The test proves whose flow it is, not how fast its owner is found.
    platform::SocketOwners owners(platform::SocketOwners::standardSystem(), std::numeric_limits<double>::infinity());
    auto host = platform::InterceptingDNSProxyHost::make([&](const platform::SocketEnds& ends) {
        auto owner = flowOwnerThrough(ends, owners);
        std::lock_guard guard(namedLock);
        named.push_back(owner.program);
        return owner;
    });
    dnstest::FakeSplitRoutes routes;
    DNSProxyProvider::Services services;
    services.splitRoutes = &routes;
    // The routing table names the veth for the server: the forwarder binds there.
    services.routeTable = [](const std::string& address) -> std::optional<std::string> {
        if (address == "10.53.0.2") return "v0";
        return std::nullopt;
    };
    services.routeInterface = [](const std::string&) { return std::nullopt; };
    services.isRealNetwork = [](const std::string& name) { return name == "v0"; };
    services.learn = [](platform::ByteSpan, bool) {};
    auto provider = DNSProxyProvider::make(services, std::make_unique<RealInterfaces>(), platform::Logger("test", "dns"));
    std::optional<std::optional<int>> started;
    host->enable(provider, [&](std::optional<int> error) { started = error; });
    ASSERT_TRUE(started.has_value() && !started->has_value());
    const std::string rules = testing::commandOutput("iptables-nft -t mangle -S; iptables-nft -t nat -S; ip rule");
    ASSERT_NE(rules.find("FENWARDEN-DNS-MARK"), std::string::npos) << rules;

    // UDP, unbound: forwarded under another id from the proxy's own socket.
    const int program = programSocket(SOCK_DGRAM);
    std::thread serve([&] {
        auto asked = udpServer->receive();
        if (!asked) return;
        EXPECT_NE(asked->fromPort(), localPortOf(program));
        udpServer->reply(*asked, answer(asked->data));
    });
    sockaddr_in from{};
    auto reply = askUDP(program, "10.53.0.2", query(0x1111, "one.example"), &from);
    serve.join();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, answer(query(0x1111, "one.example")));
    EXPECT_EQ(from.sin_addr.s_addr, endpoint("10.53.0.2", 53).sin_addr.s_addr) << "answered as the server asked";
    EXPECT_EQ(ntohs(from.sin_port), 53);
    {
        std::lock_guard guard(namedLock);
        ASSERT_FALSE(named.empty());
        EXPECT_NE(named[0].find("fenwarden-extension-tests"), std::string::npos) << named[0];
    }

    // The forwarder that carried it is the one bound to the veth.
    const auto veth = provider->interfaceNamed("v0");
    ASSERT_TRUE(veth.has_value());
    const size_t forwarders = provider->forwarderCount();
    provider->forwarder("10.53.0.2", "53", veth);
    EXPECT_EQ(provider->forwarderCount(), forwarders);

    // A query to this machine's own resolver passes untouched.
    serve = std::thread([&] {
        auto asked = localResolver.receive();
        if (!asked) return;
        EXPECT_EQ(idOf(asked->data), 0x3333) << "not renumbered";
        localResolver.reply(*asked, answer(asked->data));
    });
    reply = askUDP(program, "127.0.0.1", query(0x3333, "local.example"));
    serve.join();
    ASSERT_TRUE(reply.has_value());

    // TCP: redirected and relayed.
    const int stream = programSocket(SOCK_STREAM);
    const auto server53 = endpoint("10.53.0.2", 53);
    ASSERT_EQ(::connect(stream, reinterpret_cast<const sockaddr*>(&server53), sizeof server53), 0);
    const Bytes asked = framed(query(0x4444, "tcp.example"));
    ::send(stream, asked.data(), asked.size(), MSG_NOSIGNAL);
    ASSERT_TRUE(tcpServer->accept());
    const Bytes got = tcpServer->read(asked.size());
    ASSERT_EQ(got.size(), asked.size());
    tcpServer->write(framed(answer(Bytes(got.begin() + 2, got.end()))));
    Bytes back(framed(answer(query(0x4444, "tcp.example"))).size());
    size_t have = 0;
    while (have < back.size()) {
        const ssize_t count = ::recv(stream, back.data() + have, back.size() - have, 0);
        if (count <= 0) break;
        have += size_t(count);
    }
    EXPECT_EQ(back, framed(answer(query(0x4444, "tcp.example"))));
    ::close(stream);
    tcpServer->closePeer();

    host->disable(platform::NEProviderStopReason::configurationRemoved);
    const std::string after = testing::commandOutput("iptables-nft -t mangle -S; iptables-nft -t nat -S; ip rule");
    EXPECT_EQ(after.find("FENWARDEN-DNS"), std::string::npos) << after;
    EXPECT_EQ(after.find("5353"), std::string::npos) << after;
    ::close(program);
}

}  // namespace
}  // namespace fenwarden
