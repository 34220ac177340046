/*
 * Checks how ProxyFlows turns the endpoints of app-proxy flows into plain host and port text, and
 * how an answer finds its way back to the endpoint its datagram came with. Each test prepares a
 * fake flow or host, hands it to ProxyFlows and compares the result. A UDP read has to be scripted
 * with deliver first, since readOnce expects the read to complete within the call.
 */
#include "FilterExtension/DNSProxy/ProxyFlows.h"

#include <gtest/gtest.h>

#include "Support/Platform/FakeAppProxyFlows.h"

namespace fenwarden {
namespace {

using platform::Bytes;
using platform::NWEndpoint;

// `called` tells a completion that brought nullopt from one that never ran, as both leave the
// result empty. The completion captures locals by reference, so it must run before this returns.
std::optional<std::vector<ProxyFlows::Datagram>> readOnce(const std::shared_ptr<platform::FakeUDPFlow>& flow) {
    std::optional<std::vector<ProxyFlows::Datagram>> result;
    bool called = false;
    ProxyFlows::readDatagrams(flow, [&](auto batch) {
        called = true;
        result = std::move(batch);
    });
    EXPECT_TRUE(called);
    return result;
}

TEST(ProxyFlowsTest, ReadsYieldHostAndPortDatagramsOrNothing) {
    auto flow = std::make_shared<platform::FakeUDPFlow>();
    flow->deliver(platform::NEAppProxyUDPFlow::Datagrams{});
    EXPECT_FALSE(readOnce(flow).has_value()) << "an empty read is the end";
    flow->deliver(std::nullopt, EIO);
    EXPECT_FALSE(readOnce(flow).has_value()) << "so is an error";

    // Of the two datagrams only the second has a host and port, so the batch shrinks to one. Its
    // scope "%eth0" is cut from the host text but stays in the endpoint that answers go to.
    const NWEndpoint other = platform::otherEndpoint("service");
    flow->deliver(platform::NEAppProxyUDPFlow::Datagrams{{Bytes{1}, other},
                                                         {Bytes{2}, NWEndpoint::hostPort("fe80::1%eth0", 53)}});
    auto batch = readOnce(flow);
    ASSERT_TRUE(batch.has_value());
    ASSERT_EQ(batch->size(), 1u);
    EXPECT_EQ((*batch)[0].data, Bytes{2});
    EXPECT_EQ((*batch)[0].host, "fe80::1");
    EXPECT_EQ((*batch)[0].port, "53");

    (*batch)[0].answer(Bytes{9});
    (*batch)[0].answer(Bytes{8});
    // One datagram may be answered more than once, and each answer becomes a write of its own, in
    // order.
    const auto written = flow->written();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].first, Bytes{9});
    EXPECT_EQ(written[0].second, NWEndpoint::hostPort("fe80::1%eth0", 53)) << "answered as the server asked";

    flow->deliver(platform::NEAppProxyUDPFlow::Datagrams{{Bytes{3}, other}});
    batch = readOnce(flow);
    ASSERT_TRUE(batch.has_value()) << "every endpoint skipped: present but empty";
    EXPECT_TRUE(batch->empty());
}

TEST(ProxyFlowsTest, HostTexts) {
    struct Case {
        std::string given;
        std::string text;
    };
    for (const auto& each : {Case{"fe80::1%eth0", "fe80::1"}, Case{"2001:db8::1", "2001:db8::1"},
                             Case{"192.0.2.1", "192.0.2.1"}, Case{"dns.example", "dns.example"}}) {
        EXPECT_EQ(ProxyFlows::hostText(NWEndpoint::Host::from(each.given)), each.text) << each.given;
    }
}

TEST(ProxyFlowsTest, TCPRemoteEndpointOnlyForHostAndPort) {
    platform::FakeTCPFlow flow;
    flow.remote = NWEndpoint::hostPort("192.0.2.53", 5353);
    EXPECT_EQ(ProxyFlows::remoteEndpoint(flow), (std::pair<std::string, std::string>{"192.0.2.53", "5353"}));
    flow.remote = platform::otherEndpoint("url");
    EXPECT_FALSE(ProxyFlows::remoteEndpoint(flow).has_value());
}

}  // namespace
}  // namespace fenwarden
