/*
 * Runs real sockets through the interception in a network namespace of the test's own: a program's
 * query is diverted to the proxy, forwarded to a fake server and answered back to the program. The
 * first test takes one world through UDP, a second server, a local resolver and TCP, then disables
 * the host and looks for leftover rules. The second counts how often a flow's owner has to be
 * searched for. In the UDP exchanges a thread plays the server, because the asking side blocks
 * until its reply comes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <thread>

#include "FilterExtension/DNSProxy/FlowOwners.h"
#include "FilterExtension/DNSProxy/InterceptionWorld.h"
#include "Support/CommandOutput.h"

namespace fenwarden {
namespace {

using dnstest::answer;
using dnstest::askUDP;
using dnstest::endpoint;
using dnstest::framed;
using dnstest::idOf;
using dnstest::localPortOf;
using dnstest::programSocket;
using dnstest::query;
using dnstest::receiveExactly;
using platform::Bytes;

// A fake DNS server on 10.53.0.2 in a namespace behind a veth; the test's
// own namespace holds the program, the proxy and the interception.
TEST(DNSProxyNamespaceTest, QueriesAreInterceptedForwardedAndAnsweredFromTheAddressAsked) {
    // The first run only starts the child, which runs this test again by its full name; the string
    // has to follow when the test is renamed.
    if (!netnstest::inChild()) {
        return netnstest::runInChild("DNSProxyNamespaceTest.QueriesAreInterceptedForwardedAndAnsweredFromTheAddressAsked");
    }
    // A socket belongs to the namespace it was created in, so the world and its servers are built
    // after this call.
    netnstest::enterNewNamespace();
    std::mutex namedLock;
    std::vector<std::string> named;
    // The test proves whose flow it is, not how fast its owner is found.
    platform::SocketOwners owners(platform::SocketOwners::standardSystem(), std::numeric_limits<double>::infinity());
    // The callback holds references to the lock, the list and the owners, which are declared
    // before the world and so outlive it. The lock is there because the callback need not run on
    // the test's thread.
    dnstest::InterceptionWorld world([&](const platform::SocketEnds& ends) {
        auto owner = flowOwnerThrough(ends, owners);
        std::lock_guard guard(namedLock);
        named.push_back(owner.program);
        return owner;
    });
    ASSERT_TRUE(world.isReady());
    auto& udpServer = world.udpServer;
    auto& tcpServer = world.tcpServer;
    auto& provider = world.provider;
    dnstest::LoopbackServer localResolver("127.0.0.1", 53);
    ASSERT_TRUE(localResolver.isBound());
    ASSERT_TRUE(world.enable());
    const std::string rules = testing::commandOutput("iptables-nft -t mangle -S; iptables-nft -t nat -S; ip rule");
    // Without this check, the search for leftovers at the end would also pass if no rule had ever
    // been installed.
    ASSERT_NE(rules.find("FENWARDEN-DNS-MARK"), std::string::npos) << rules;

    // UDP, unbound: forwarded under another id from the proxy's own socket.
    const int program = programSocket(SOCK_DGRAM);
    std::thread serve([&] {
        auto asked = udpServer->receive();
        // When nothing arrives in time the thread ends without a reply, so the join returns and
        // the failure shows as a missing reply.
        if (!asked) return;
        EXPECT_NE(asked->fromPort(), localPortOf(program));
        udpServer->reply(*asked, answer(asked->data));
    });
    sockaddr_in from{};
    auto reply = askUDP(program, "10.53.0.2", query(0x1111, "one.example"), &from);
    // The join comes before the first ASSERT: an ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the process.
    serve.join();
    ASSERT_TRUE(reply.has_value());
    // The server answered under the id it was sent, so finding 0x1111 here means the proxy put the
    // program's id back.
    EXPECT_EQ(*reply, answer(query(0x1111, "one.example")));
    EXPECT_EQ(from.sin_addr.s_addr, endpoint("10.53.0.2", 53).sin_addr.s_addr) << "answered as the server asked";
    EXPECT_EQ(ntohs(from.sin_port), 53);
    {
        std::lock_guard guard(namedLock);
        ASSERT_FALSE(named.empty());
        // The program asking is this test binary itself, so its own name is the owner to expect.
        EXPECT_NE(named[0].find("fenwarden-extension-tests"), std::string::npos) << named[0];
    }

    // The same socket asking a second server: that server is asked, and
    // its answer comes from its own address, not the first one's.
    ASSERT_TRUE(netnstest::run(world.serverSpace.ip("addr add 10.53.0.3/24 dev v1")));
    // The socket has to be created inside the peer's namespace to bind an address there. It is
    // held by pointer because a copied server would close the same descriptor twice.
    auto secondServer =
        dnstest::inNamespace(world.peer, [] { return std::make_shared<dnstest::LoopbackServer>("10.53.0.3", 53); });
    ASSERT_TRUE(secondServer->isBound());
    serve = std::thread([&] {
        auto asked = secondServer->receive();
        if (!asked) return;
        secondServer->reply(*asked, answer(asked->data));
    });
    reply = askUDP(program, "10.53.0.3", query(0x2222, "two.example"), &from);
    serve.join();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, answer(query(0x2222, "two.example")));
    EXPECT_EQ(from.sin_addr.s_addr, endpoint("10.53.0.3", 53).sin_addr.s_addr) << "answered as the second server";

    // The forwarder that carried it is the one bound to the veth.
    const auto veth = provider->interfaceNamed("v0");
    ASSERT_TRUE(veth.has_value());
    // Asking for the same server, port and interface must find the forwarder already in use. If
    // the earlier query had gone out unbound, this would create another one and the count would
    // rise.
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
    // The query was sent before this wait, so it does not matter whether the relay connects onward
    // at once or only after the first bytes.
    ASSERT_TRUE(tcpServer->accept());
    const Bytes got = tcpServer->read(asked.size());
    ASSERT_EQ(got.size(), asked.size());
    // The two length bytes are cut off before answering and made anew, since the answer is 16
    // bytes longer than the query.
    tcpServer->write(framed(answer(Bytes(got.begin() + 2, got.end()))));
    EXPECT_EQ(receiveExactly(stream, framed(answer(query(0x4444, "tcp.example"))).size()),
              framed(answer(query(0x4444, "tcp.example"))));
    ::close(stream);
    tcpServer->closePeer();

    world.host->disable(platform::NEProviderStopReason::configurationRemoved);
    const std::string after = testing::commandOutput("iptables-nft -t mangle -S; iptables-nft -t nat -S; ip rule");
    EXPECT_EQ(after.find("FENWARDEN-DNS"), std::string::npos) << after;
    EXPECT_EQ(after.find("5353"), std::string::npos) << after;
    ::close(program);
}

// A program's fresh socket is served at once when its owner is known
// without a search, and after the search otherwise; either way it is answered.
TEST(DNSProxyNamespaceTest, AFlowWhoseOwnerIsKnownAtOnceIsServedWithoutASearch) {
    if (!netnstest::inChild()) {
        return netnstest::runInChild("DNSProxyNamespaceTest.AFlowWhoseOwnerIsKnownAtOnceIsServedWithoutASearch");
    }
    netnstest::enterNewNamespace();
    using Owner = platform::InterceptingDNSProxyHost::Owner;
    // Atomic because the callbacks that use these two values need not run on the test's thread.
    std::atomic<bool> knownAtOnce{true};
    std::atomic<int> searches{0};
    dnstest::InterceptionWorld world(
        [&](const platform::SocketEnds&) {
            ++searches;
            return Owner{"searched", std::nullopt};
        },
        [&](const platform::SocketEnds&) -> std::optional<Owner> {
            // No value here means the owner is not known yet, which leaves the flow to the
            // searching callback above.
            if (!knownAtOnce) return std::nullopt;
            return Owner{"known", std::nullopt};
        });
    ASSERT_TRUE(world.isReady());
    ASSERT_TRUE(world.enable());
    // The count runs on across rounds: a known owner leaves it at 0, an unknown one raises it to
    // 1, and a known one again leaves it at 1.
    const struct {
        bool atOnce;
        int searchesAfter;
    } cases[] = {{true, 0}, {false, 1}, {true, 1}};
    uint16_t id = 0x5000;
    for (const auto& each : cases) {
        knownAtOnce = each.atOnce;
        std::thread serve([&] {
            if (auto asked = world.udpServer->receive()) world.udpServer->reply(*asked, answer(asked->data));
        });
        // A new socket each round makes a new flow, so its owner is asked for again. The id
        // changes too, 0x5000 to 0x5002, so a reply from an earlier round cannot match.
        const int program = programSocket(SOCK_DGRAM);
        const auto reply = askUDP(program, dnstest::InterceptionWorld::server, query(id, "fresh.example"));
        serve.join();
        ::close(program);
        ASSERT_TRUE(reply.has_value()) << "known at once: " << each.atOnce;
        EXPECT_EQ(*reply, answer(query(id, "fresh.example")));
        EXPECT_EQ(searches.load(), each.searchesAfter) << "known at once: " << each.atOnce;
        ++id;
    }
    world.host->disable(platform::NEProviderStopReason::none);
}

}  // namespace
}  // namespace fenwarden
