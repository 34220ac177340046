/*
 * Feeds the filter what programs send to an HTTP or SOCKS proxy and checks that the target named
 * inside the request is decided. A flow to a known proxy is peeked from its start, and each
 * delivery is answered by passing what has been read, asking for more bytes, or a final verdict.
 * One proxy is held by an ordinary program and one by the VPN client; a tunnel request through the
 * client also makes the flow a carrier.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FlowData.h"

namespace fenwarden::testing {
namespace {

using platform::Bytes;
using platform::NEFilterDataVerdict;
using platform::NEFilterNewFlowVerdict;
using Holder = ProxyWatch::Holder;

// Builds a SOCKS5 connect request: version 5, command 1, a reserved 0, address type 3 for a name,
// then the name behind its length and port 443, high byte first. For blocked.example that is 5 +
// 15 + 2 = 22 bytes. The length is a single byte, so a name may have at most 255.
Bytes socks5Connect(const std::string& name) {
    Bytes request{5, 1, 0, 3, uint8_t(name.size())};
    request.insert(request.end(), name.begin(), name.end());
    request.insert(request.end(), {0x01, 0xBB});
    return request;
}

Bytes filled(Bytes start, size_t size) {
    start.resize(size, 'a');
    return start;
}

class ProxyFlowsTest : public FlowDataTest {
protected:
    void SetUp() override {
        FlowDataTest::SetUp();
        arrangeWorld();
        routes["192.0.2.80"] = "eth0";
        routes["192.0.2.81"] = "eth0";
        proxies["192.0.2.80 3128"] = {{"192.0.2.80", "3128"}, {Holder::Kind::program, "org.example.proxy"}};
        proxies["192.0.2.81 3128"] = {{"192.0.2.81", "3128"}, {Holder::Kind::client, "org.example.vpn"}};
        start();
    }

    std::shared_ptr<platform::NEFilterSocketFlow> openProxied(const std::string& proxy = "192.0.2.80") {
        FlowFacts facts;
        facts.remote = proxy;
        facts.port = "3128";
        return open(facts);
    }

    // A single send can lead to several deliveries when the filter asks for more bytes, and the
    // last verdict alone would hide those waits.
    std::vector<NEFilterDataVerdict> verdicts(const std::shared_ptr<platform::NEFilterSocketFlow>& flow) {
        std::vector<NEFilterDataVerdict> all;
        for (const auto& delivery : outbound(flow)) all.push_back(delivery.verdict);
        return all;
    }
};

// What a program sends its proxy, chunk by chunk, and what every delivery is
// answered. A row that ends in the decision log closes in "enforce" only.
TEST_F(ProxyFlowsTest, RequestsAreReadAndTheirTargetsDecided) {
    // The 10 bytes of body announced here pass together with the head and are not read as a
    // request.
    const Bytes plainHead = text("GET http://other.example/ HTTP/1.1\r\nHost: other.example\r\nContent-Length: 10\r\n\r\n");
    const Bytes sameSite = text("GET http://other.example/b HTTP/1.1\r\nHost: other.example\r\n\r\n");
    // A chunked body states no total, so it is followed chunk by chunk: the one with "hello" takes
    // 3 + 5 + 2 = 10 bytes and the closing one 5. After that, 1024 bytes are peeked again for the
    // next head.
    const Bytes chunkedHead =
        text("POST http://other.example/ HTTP/1.1\r\nHost: other.example\r\nTransfer-Encoding: chunked\r\n\r\n");
    // After this request, "GET" could still begin another HTTP request, so nothing passes yet. The
    // bytes 0x81 0x05 rule that out, and the flow is let go.
    const Bytes upgradeHead = text(
        "GET http://other.example/ws HTTP/1.1\r\nHost: other.example\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
    // 18 nines fit in 64 bits with room for the head's size, so the sum handed to pass() does not
    // wrap.
    const Bytes nines = text("POST http://other.example/ HTTP/1.1\r\nHost: other.example\r\n"
                             "Content-Length: 999999999999999999\r\n\r\n");
    struct Row {
        const char* label;
        std::vector<Bytes> chunks;
        std::vector<NEFilterDataVerdict> answers;  // in "enforce"
        bool decided;                              // the last answer comes from the decision log
        const char* line;
    };
    const NEFilterDataVerdict drop = NEFilterDataVerdict::drop();
    const NEFilterDataVerdict allow = NEFilterDataVerdict::allow();
    // Two rows go just past a limit: 8300 bytes of SOCKS4 without the closing 0 exceed 8192, and
    // 66000 bytes of TLS exceed 65536. The first answer asks for the limit; the second finds the
    // request still unfinished and closes the flow.
    const std::vector<Row> rows{
        {"SOCKS5 to a listed name", {{5, 1, 0}, socks5Connect("blocked.example")}, {pass(3, 512), drop}, true,
         nullptr},
        {"an unfinished SOCKS5 greeting", {{5}}, {pass(0, 8192)}, false, nullptr},
        {"a SOCKS5 request against the grammar", {{5, 1, 0}, {5, 1, 0, 3, 0, 1, 0xBB}}, {pass(3, 512), drop}, true,
         "proxy: a request against the grammar of HTTP or SOCKS, its connection closed"},
        {"SOCKS4 without its terminator", {filled({4, 1, 0, 80, 192, 0, 2, 9, 'u'}, 8300)}, {pass(0, 8192), drop},
         true, nullptr},
        {"a connect to an ambiguous address", {text("CONNECT 192.168.001.1:443 HTTP/1.1\r\n\r\n")}, {drop}, false,
         "proxy: an address with a leading zero, its connection closed"},
        {"a connect off the list", {text("CONNECT other.example:443 HTTP/1.1\r\nHost: other.example:443\r\n\r\n")},
         {allow}, false, nullptr},
        {"plain requests: a body, the same site, then a listed one",
         {wiretest::concat({plainHead, Bytes(10, 'b')}), sameSite,
          text("GET http://blocked.example/ HTTP/1.1\r\nHost: blocked.example\r\n\r\n")},
         {pass(plainHead.size() + 10, 1024), pass(sameSite.size(), 1024), drop}, true, nullptr},
        {"a chunked body", {chunkedHead, text("5\r\nhello\r\n"), text("0\r\n\r\n")},
         {pass(chunkedHead.size(), 64), pass(10, 64), pass(5, 1024)}, false, nullptr},
        {"an upgrade: capitals wait, then another protocol", {upgradeHead, text("GET"), Bytes{0x81, 0x05}},
         {pass(upgradeHead.size(), 1024), pass(0, 1024), allow}, false, nullptr},
        {"a body of 18 nines", {nines}, {pass(nines.size() + 999999999999999999ull, 1024)}, false, nullptr},
        {"TLS to the proxy itself, never an HTTP head", {filled({22, 3, 1, 2, 0}, 66000)}, {pass(0, 65536), drop},
         false, "proxy: a plain-HTTP request not read, its connection closed"},
    };
    for (const auto mode : {Policy::Mode::enforce, Policy::Mode::observe}) {
        state().setMode(mode, 0);
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.label) + (mode == Policy::Mode::enforce ? " (enforce)" : " (observe)"));
            const size_t lines = row.line ? linesStartingWith(row.line) : 0;
            const auto flow = openProxied();
            ASSERT_EQ(verdictOf(flow), peek(512));
            for (const auto& chunk : row.chunks) host->sendOutbound(flow, chunk);
            auto expected = row.answers;
            // Rows not marked as decided keep their answers while observing: the address with a
            // leading zero and the head that is never HTTP are dropped in both modes.
            if (row.decided && mode == Policy::Mode::observe) expected.back() = allow;
            EXPECT_EQ(verdicts(flow), expected);
            if (row.line) {
                EXPECT_EQ(linesStartingWith(row.line), lines + 1);
            }
        }
    }
    EXPECT_TRUE(host->faults().empty());
}

TEST_F(ProxyFlowsTest, AProxiedFlowsEventNamesTheProxyNotTheTunnel) {
    const auto flow = openProxied();
    host->sendOutbound(flow, text("CONNECT blocked.example:443 HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(blockLogged().size(), 1u);
    const FilterEvent event = blockLogged().front();
    EXPECT_EQ(event.host, "blocked.example");
    EXPECT_EQ(event.viaProxy, "program");
    EXPECT_EQ(event.proxyOwner, "org.example.proxy");
    EXPECT_FALSE(event.excluded);
    EXPECT_FALSE(event.bypassed);
    EXPECT_EQ(holdersNoted, (std::vector<Holder>{{Holder::Kind::program, "org.example.proxy"}}));
}

TEST_F(ProxyFlowsTest, AFlowToTheClientsProxyIsAllowedUnreadWithoutExtendedRules) {
    worldAddOn->extended = false;
    EXPECT_EQ(verdictOf(openProxied("192.0.2.81")), NEFilterNewFlowVerdict::allow());
    EXPECT_EQ(count("proxy"), 1);
    // Without a mode nothing is read or counted.
    state().setMode(Policy::Mode::off, 0);
    EXPECT_EQ(verdictOf(openProxied()), NEFilterNewFlowVerdict::allow());
    EXPECT_EQ(count("proxy"), 1);
}

// A tunnel request through the client: the flow becomes a carrier once its
// first TLS record, split in two, has been read whole.
TEST_F(ProxyFlowsTest, AConnectThroughTheClientWaitsForItsFirstTLSRecord) {
    const auto flow = openProxied("192.0.2.81");
    const Bytes request = text("CONNECT 198.51.100.7:443 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(send(flow, request), pass(request.size(), 512));
    Bytes record = filled(clientHello("www.example.com", 0x66), 600);
    // Bytes 3 and 4 hold the record's length, high byte first: 0x0253 is 2 * 256 + 83 = 595, and
    // the 5-byte header makes it 600. Without this the header would still give the length from
    // before the padding.
    record[3] = 0x02;  // a record of 595 bytes after its header
    record[4] = 0x53;
    // The header in the first half already tells the full size, so nothing passes and 5 + 595 =
    // 600 bytes are asked for.
    EXPECT_EQ(send(flow, platform::ByteSpan(record).first(300)), pass(0, 600));
    EXPECT_EQ(send(flow, platform::ByteSpan(record).subspan(300)), NEFilterDataVerdict::allow());
    // The carrier is filed under the target of the CONNECT, not under the proxy's own address and
    // port 3128.
    const auto carrier = state().lastCarrier("198.51.100.7", "443", false);
    ASSERT_TRUE(carrier);
    EXPECT_EQ(carrier->hello, helloRandom(0x66));
    EXPECT_EQ(carrier->program, "org.example.browser");
}

TEST_F(ProxyFlowsTest, ASOCKSRelayOfTheClientIsNoted) {
    const auto flow = openProxied("192.0.2.81");
    host->sendOutbound(flow, Bytes{5, 1, 0});
    // Command 3 asks for a UDP relay. Address type 1 with zeros for address and port means the
    // sender does not say yet where its datagrams will come from.
    EXPECT_EQ(send(flow, Bytes{5, 3, 0, 1, 0, 0, 0, 0, 0, 0}), NEFilterDataVerdict::allow());
    EXPECT_EQ(udpRelaysNoted, 1u);
}

}  // namespace
}  // namespace fenwarden::testing
