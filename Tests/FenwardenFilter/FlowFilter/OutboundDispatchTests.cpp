/*
 * Checks that a flow's outbound bytes go to the step that watches it: naming for the add-on,
 * learning a client's endpoint, judging carried flows, the filter's own probe, proxies, lookups,
 * or the general decision. A flow is opened first, its verdict shows how many bytes will be
 * peeked, and send() then delivers bytes and returns the answer. The table test walks through
 * these steps; the later ones go into unfinished hellos, hidden names and the pairing of a
 * client's flow with the program flow it carries. Carriers are kept in the shared state, apart
 * from the flows themselves.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "FlowData.h"

namespace fenwarden::testing {
namespace {

using platform::ByteSpan;
using platform::NEFilterDataVerdict;
using platform::NEFilterNewFlowVerdict;

class OutboundDispatchTest : public FlowDataTest {
protected:
    void SetUp() override {
        FlowDataTest::SetUp();
        arrangeWorld();
        owners["10.8.0.2"] = "tun0";
        vpnClient(500);
        // With the client already answered for, its flows are not held to wait for the user.
        state().decide("org.example.vpn", SecureConnectionApp::State::allowed);
        start();
    }

    // A flow to `remote`:443 of the browser, with no server name.
    static FlowFacts webFlow(const std::string& remote, int32_t pid = 100) {
        FlowFacts facts;
        facts.remote = remote;
        facts.pid = pid;
        return facts;
    }

    // The browser's nameless flow into the tunnel whose name the add-on wants.
    FlowFacts namedForAddOn() {
        worldAddOn->readingNames = true;
        worldAddOn->wantedNames = {"192.0.2.20"};
        FlowFacts facts = webFlow("192.0.2.20");
        facts.local = "10.8.0.2";
        return facts;
    }

    // The VPN client's flow to 192.0.2.20:443 leaving by the real network.
    static FlowFacts clientFlow() {
        FlowFacts facts = webFlow("192.0.2.20", 500);
        facts.local = "192.168.1.5";
        return facts;
    }

    // A program's flow to 192.0.2.20:443 recorded as gone into the tunnel,
    // with the random of its hello.
    void recordProgramCarrier(std::optional<platform::Bytes> hello, bool probe = false) {
        // A carrier recorded without a hello is paired with the client's flow whatever random that
        // flow shows. With a hello, the client's own has to carry the same random.
        state().recordCarrier("192.0.2.20", "443", false, program("org.example.browser"), "blocked.example", hello,
                              hello.has_value(), platform::UUID::random(), time.clock().now(), {}, std::nullopt,
                              probe);
    }
};

// Each table that watches a flow hands its bytes to its own step.
TEST_F(OutboundDispatchTest, EachWatchedFlowReachesItsStep) {
    struct Row {
        const char* label;
        std::function<FlowFacts()> arrange;
        NEFilterNewFlowVerdict opened;
        platform::Bytes bytes;
        NEFilterDataVerdict answered;
        std::function<void()> check;
    };
    const std::vector<Row> rows{
        {"naming: the add-on hears the name",
         [this] { return namedForAddOn(); },
         peek(4096), clientHello("www.example.com"), NEFilterDataVerdict::allow(),
         [this] { EXPECT_EQ(worldAddOn->told(), std::vector<std::string>{"named www.example.com 192.0.2.20"}); }},
        {"learning: the client reached the name itself",
         [this] {
             // With the tunnel as default route, the client's flow on the real network is watched
             // to learn its server.
             defaultInterface = "tun0";
             FlowFacts facts = webFlow("192.0.2.30", 500);
             facts.local = "192.168.1.5";
             return facts;
         },
         peek(4096), clientHello("www.example.com"), NEFilterDataVerdict::allow(),
         [this] {
             EXPECT_TRUE(logs.contains("VPN client TCP endpoint, port 443"));
             // Takes the default route back, since the next row opens a client flow that is to be
             // judged as carried, not learned from.
             defaultInterface.reset();
         }},
        {"carried: judged as the program it carries",
         [this] {
             recordProgramCarrier(std::nullopt);
             return clientFlow();
         },
         peek(4096), clientHello("blocked.example", 0x11), NEFilterDataVerdict::drop(),
         [this] { EXPECT_EQ(linesStartingWith("carried blocked "), 1u); }},
        {"own probe: recorded as a carrier with its name",
         [this] {
             worldAddOn->watching = true;
             return webFlow("192.0.2.20", ownPID);
         },
         peek(4096), clientHello("probe.example", 0x33), NEFilterDataVerdict::allow(),
         [this] {
             const auto carrier = state().lastCarrier("192.0.2.20", "443", false);
             ASSERT_TRUE(carrier);
             EXPECT_TRUE(carrier->probe);
             EXPECT_EQ(carrier->host, "probe.example");
             EXPECT_EQ(carrier->hello, helloRandom(0x33));
         }},
        {"proxy: a SOCKS5 greeting passes",
         [this] {
             proxies["192.0.2.80 1080"] = {{"192.0.2.80", "1080"},
                                           {ProxyWatch::Holder::Kind::program, "org.example.proxy"}};
             // The 3-byte greeting offers one method, 0 for no authentication. It passes whole,
             // and 512 bytes are peeked next because the target comes later, in the request.
             FlowFacts facts = webFlow("192.0.2.80");
             facts.port = "1080";
             return facts;
         },
         peek(512), platform::Bytes{5, 1, 0}, pass(3, 512),
         [this] { EXPECT_EQ(holdersNoted.size(), 1u); }},
        {"lookup: the question is noted and passes",
         [] {
             // The query is 33 bytes long: 12 of header, 17 for the name in length-prefixed labels
             // and 4 for type and class. Those pass, and the next 1024 bytes are peeked.
             FlowFacts facts = webFlow("192.0.2.30");
             facts.protocol = IPPROTO_UDP;
             facts.port = "53";
             return facts;
         },
         NEFilterNewFlowVerdict::filterDataVerdict(true, 4096, true, 1024), dnsQuery("www.example.com"),
         pass(33, 1024), [this] { EXPECT_EQ(lookupSteps, std::vector<std::string>{"question www.example.com"}); }},
        {"any other flow: named and decided",
         [] {
             FlowFacts facts = webFlow("192.0.2.30");
             facts.local = "192.168.1.5";
             return facts;
         },
         peek(4096), clientHello("blocked.example"), NEFilterDataVerdict::drop(),
         [this] { EXPECT_EQ(linesStartingWith("blocked "), 1u); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // Rows switch on add-on settings such as readingNames and watching, which must not steer
        // the flow of the next row.
        worldAddOn->reset();
        const auto flow = open(row.arrange());
        ASSERT_EQ(verdictOf(flow), row.opened);
        EXPECT_EQ(send(flow, row.bytes), row.answered);
        row.check();
    }
    EXPECT_TRUE(host->faults().empty());
}

TEST_F(OutboundDispatchTest, AnUnfinishedHelloIsPeekedAgainFromItsStartUpToALimit) {
    const auto hello = clientHello("www.example.com");
    const auto flow = open(namedForAddOn());
    // 40 bytes hold no full hello, so none of them is released and up to 16384 are asked for.
    // Passing 0 is what makes the next delivery begin at offset 0 with the whole hello; had the 40
    // been passed, the reader would see just the tail.
    EXPECT_EQ(send(flow, ByteSpan(hello).first(40)), pass(0, 16384));
    EXPECT_EQ(send(flow, ByteSpan(hello).subspan(40)), NEFilterDataVerdict::allow());
    EXPECT_EQ(outbound(flow).back().offset, 0u);
    EXPECT_EQ(outbound(flow).back().bytes, hello);
    EXPECT_EQ(worldAddOn->told(), std::vector<std::string>{"named www.example.com 192.0.2.20"});

    // 16384 bytes of a head that never ends: not waited for, nobody told.
    worldAddOn->reset();
    platform::Bytes head = text("GET / HTTP/1.1\r\nX-Filler: ");
    // No blank line ends the head, so it looks like one that is still unfinished. The first 4096
    // bytes are shown, then 16384, and at that size the waiting stops.
    head.resize(16384, 'a');
    const auto endless = open(namedForAddOn());
    EXPECT_EQ(send(endless, head), NEFilterDataVerdict::allow());
    EXPECT_EQ(outbound(endless).size(), 2u);  // 4096 bytes, then all 16384
    EXPECT_TRUE(worldAddOn->told().empty());
}

TEST_F(OutboundDispatchTest, AHelloThatHidesItsNameIsNotToldToTheAddOn) {
    const auto flow = open(namedForAddOn());
    ASSERT_EQ(verdictOf(flow), peek(4096));
    // The readable name in such a hello is just the outer one, so telling it would tie a wrong
    // name to the address. The flow still passes, as it goes into the tunnel.
    EXPECT_EQ(send(flow, clientHello("outer.example", 0xAB, true)), NEFilterDataVerdict::allow());
    EXPECT_TRUE(worldAddOn->told().empty());
}

TEST_F(OutboundDispatchTest, ACarriedClientHelloIsPairedByItsRandomFirst) {
    // The program's own hello was seen: the client's flow carries it.
    recordProgramCarrier(helloRandom(0x22));
    const auto flow = open(clientFlow());
    ASSERT_EQ(verdictOf(flow), peek(4096));
    EXPECT_EQ(send(flow, clientHello("blocked.example", 0x22)), NEFilterDataVerdict::drop());
    ASSERT_EQ(blockLogged().size(), 1u);
    const FilterEvent event = blockLogged().front();
    // The event is charged to the program whose flow was carried, not to the VPN client with pid
    // 500 that opened the connection.
    EXPECT_EQ(event.app, "org.example.browser");
    EXPECT_EQ(event.excluded, true);
    EXPECT_EQ(event.host, "blocked.example");

    // A client hello no program flow presented, while the carrier still awaits its own: let go.
    const auto other = open(clientFlow());
    EXPECT_EQ(send(other, clientHello("blocked.example", 0x44)), NEFilterDataVerdict::allow());
    EXPECT_EQ(blockLogged().size(), 1u);
}

TEST_F(OutboundDispatchTest, ACarriedClientFlowThatItselfEntersATunnelIsAllowed) {
    recordProgramCarrier(std::nullopt);
    const auto flow = open(clientFlow());
    ASSERT_EQ(verdictOf(flow), peek(4096));
    // The flow's local address moved into the tunnel meanwhile.
    owners["192.168.1.5"] = "tun0";
    // The owner of the local address is looked up when the data arrives, not kept from the
    // opening. With the address now on tun0, the flow is allowed although its name is listed and a
    // carrier is on record.
    EXPECT_EQ(send(flow, clientHello("blocked.example")), NEFilterDataVerdict::allow());
    EXPECT_EQ(linesStartingWith("carried "), 0u);
}

}  // namespace
}  // namespace fenwarden::testing
