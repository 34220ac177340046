/*
 * Opens made-up flows in a simulated world and checks what the filter makes of them: the
 * connection record handed to the add-on, the verdict, or the count of secure-connection
 * transports. A test first fills the tables the world answers from, such as routes, address
 * owners, proxies and processes, then opens the flow and reads the result back. Several tests are
 * tables of rows, with the row's label traced so that a failure names its case. The fixture runs
 * in enforce mode with a block list naming one host, so an ordinary flow elsewhere is allowed and
 * leaves a record.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "FlowData.h"

namespace fenwarden::testing {
namespace {

using platform::NEFilterNewFlowVerdict;

class ConnectionRecordTest : public FlowWorldTest {
protected:
    void SetUp() override {
        FlowWorldTest::SetUp();
        configure(Policy::Mode::enforce, Policy::ListMode::blocklist, "blocked.example");
        enable();
        settleAll();
    }

    // The record of the one allowed flow opened with `facts`.
    std::optional<Connection> recordOf(const FlowFacts& facts) {
        // Counting before the opening ties the result to this flow. A flow that leaves no record,
        // or more than one, gives nullopt, so the caller's assertion fails instead of comparing a
        // record left by an earlier row.
        const size_t before = worldAddOn->followedRecords().size();
        open(facts);
        const auto records = worldAddOn->followedRecords();
        if (records.size() != before + 1) return std::nullopt;
        return records.back();
    }
};

TEST_F(ConnectionRecordTest, EndpointsAndNamesBecomeTextFieldsOrNothing) {
    struct Row {
        const char* label;
        FlowFacts facts;
        std::optional<std::string> ip;
        std::optional<std::string> port;
        std::optional<std::string> host;
    };
    // Leaving out the hostname gives a flow without one, which is a different input from the empty
    // string in the "empty name" row, though both must end as no host.
    const auto facts = [](std::string remote, std::string port, std::optional<std::string> hostname = {}) {
        FlowFacts flow;
        flow.remote = std::move(remote);
        flow.port = std::move(port);
        flow.hostname = std::move(hostname);
        return flow;
    };
    // Addresses are expected in one canonical spelling: the ::ffff: prefix and the %eth0 zone go,
    // and 2001:DB8:0::1 becomes 2001:db8::1. An unspecified address or a name in place of one
    // loses just the IP and keeps the port. A port that cannot be used, such as 65536, one above
    // the highest, empties the address too, while port 0 is kept as "0".
    const std::vector<Row> rows{
        {"mapped IPv6", facts("::ffff:192.0.2.7", "22"), "192.0.2.7", "22", {}},
        {"zoned IPv6", facts("fe80::1%eth0", "22"), "fe80::1", "22", {}},
        {"IPv6 in canonical form", facts("2001:DB8:0::1", "22"), "2001:db8::1", "22", {}},
        {"unspecified IPv4", facts("0.0.0.0", "22"), {}, "22", {}},
        {"unspecified IPv6", facts("::", "22"), {}, "22", {}},
        {"by name", facts("example.com", "22"), {}, "22", {}},
        {"upper-case name", facts("192.0.2.1", "22", "Example.COM"), "192.0.2.1", "22", "example.com"},
        {"empty name", facts("192.0.2.1", "22", ""), "192.0.2.1", "22", {}},
        {"port 0", facts("192.0.2.1", "0"), "192.0.2.1", "0", {}},
        {"port out of range", facts("192.0.2.1", "65536"), {}, {}, {}},
        {"port not a number", facts("192.0.2.1", "abc"), {}, {}, {}},
        {"empty remote", facts("", "22"), {}, {}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto record = recordOf(row.facts);
        // An assertion rather than an expectation, because the record is dereferenced just below.
        ASSERT_TRUE(record);
        EXPECT_EQ(record->ip, row.ip);
        EXPECT_EQ(record->port, row.port);
        EXPECT_EQ(record->host, row.host);
    }
}

// Classified again by the name its first bytes give, or by the target its
// proxy request names.
TEST_F(ConnectionRecordTest, SniffedAndProxiedRecordsTakeTheNameTheBytesGive) {
    worldAddOn->following = true;
    // The route to the target and the owner of the flow's local address both name eth0, which is
    // the ground for the direct path expected below.
    routes["192.0.2.30"] = "eth0";
    owners["192.168.1.5"] = "eth0";
    proxies["192.0.2.80 3128"] = {{"192.0.2.80", "3128"}, {ProxyWatch::Holder::Kind::program, "org.example.proxy"}};

    FlowFacts web;
    web.remote = "192.0.2.30";
    web.local = "192.168.1.5";
    host->sendOutbound(open(web), clientHello("Www.Example.com"));
    // Taking the newest record passes over whatever was recorded when the flow opened, before its
    // bytes gave a name.
    const auto sniffed = worldAddOn->followedRecords().back();
    EXPECT_EQ(sniffed.host, "www.example.com");
    EXPECT_EQ(sniffed.ip, "192.0.2.30");
    EXPECT_EQ(sniffed.path, Policy::Path::direct);
    EXPECT_FALSE(sniffed.canSniff);
    EXPECT_FALSE(sniffed.hidden);
    EXPECT_FALSE(sniffed.throughProxy);

    FlowFacts toProxy;
    toProxy.remote = "192.0.2.80";
    toProxy.port = "3128";
    host->sendOutbound(open(toProxy), text("GET http://other.example:8080/ HTTP/1.1\r\nHost: other.example:8080\r\n\r\n"));
    const auto proxied = worldAddOn->followedRecords().back();
    EXPECT_EQ(proxied.host, "other.example");
    EXPECT_EQ(proxied.ip, std::nullopt);
    EXPECT_EQ(proxied.port, "8080");
    EXPECT_EQ(proxied.path, Policy::Path::direct);
    EXPECT_TRUE(proxied.throughProxy);
    ASSERT_TRUE(proxied.proxy);
    EXPECT_EQ(proxied.proxy->holder.name, "org.example.proxy");
    EXPECT_FALSE(proxied.canSniff);
    EXPECT_FALSE(proxied.dns);
}

TEST_F(ConnectionRecordTest, TokensNameTheProcessAndTheProgramItRunsFor) {
    // The bundle is made to differ from the program's identifier so that the rows can tell the two
    // fields apart: the key follows the bundle where there is one, and otherwise equals the
    // identifier, as for helper-daemon.
    process(100).bundle = "org.example.browser.app";
    process(200) = program("org.example.mail");
    process(300) = program("helper-daemon");
    // This mark is what lets process 300 act for another program. Process 100 lacks it, so in the
    // "not a system service" row its appPid of 200 changes nothing.
    process(300).isApple = true;

    struct Row {
        const char* label;
        FlowFacts facts;
        std::optional<std::string> appKey;
        std::optional<std::string> programIdentifier;
    };
    FlowFacts own;
    own.port = "22";
    FlowFacts onBehalf = own;
    onBehalf.pid = 300;
    onBehalf.appPid = 200;
    FlowFacts onBehalfOfItself = onBehalf;
    onBehalfOfItself.appPid = 300;
    FlowFacts notSystemService = own;
    notSystemService.appPid = 200;
    FlowFacts lookup = onBehalf;
    // Port 853 is DNS over TLS, which makes the flow a lookup: it stays with helper-daemon even
    // though appPid still names the mail program.
    lookup.port = "853";
    FlowFacts shortToken = own;
    shortToken.pid.reset();
    // An audit token is 32 bytes long, so 31 and 33 are wrong by one on either side. Such a flow
    // is still allowed and recorded, but with no program.
    shortToken.token = platform::Bytes(31, 1);
    FlowFacts longToken = shortToken;
    longToken.token = platform::Bytes(33, 1);
    FlowFacts noToken = own;
    noToken.pid.reset();
    const std::vector<Row> rows{
        {"own process", own, "org.example.browser.app", "org.example.browser"},
        {"a system service on behalf of a program", onBehalf, "helper-daemon", "org.example.mail"},
        {"both tokens name one process", onBehalfOfItself, "helper-daemon", "helper-daemon"},
        {"not a system service", notSystemService, "org.example.browser.app", "org.example.browser"},
        {"a lookup", lookup, "helper-daemon", "helper-daemon"},
        {"31-byte token", shortToken, {}, {}},
        {"33-byte token", longToken, {}, {}},
        {"no token", noToken, {}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto record = recordOf(row.facts);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->programKey, row.appKey);
        EXPECT_EQ(record->program.identifier, row.programIdentifier);
    }
}

TEST_F(ConnectionRecordTest, RoutesGiveThePathAndTheInterfaceTheFlowLeavesBy) {
    routes["192.0.2.1"] = "tun0";
    routes["192.0.2.2"] = "eth0";
    owners["10.8.0.2"] = "tun0";
    owners["192.168.1.5"] = "eth0";
    defaultInterface = "tun0";

    FlowFacts unbound;
    unbound.remote = "192.0.2.1";
    unbound.port = "22";
    FlowFacts direct = unbound;
    direct.remote = "192.0.2.2";
    FlowFacts inTunnel = unbound;
    inTunnel.local = "10.8.0.2";
    FlowFacts bypassing = unbound;
    bypassing.local = "192.168.1.5";

    const auto first = recordOf(unbound);
    ASSERT_TRUE(first);
    // The route leads into the tunnel, but no local address ties the flow to it, so the interface
    // is known while the path stays undecided.
    EXPECT_EQ(first->path, std::nullopt);
    EXPECT_EQ(first->out, "tun0");
    EXPECT_FALSE(first->bypassing);

    const auto out = recordOf(direct);
    ASSERT_TRUE(out);
    // A route by eth0 is enough for a direct path even without a local address.
    EXPECT_EQ(out->path, Policy::Path::direct);
    EXPECT_EQ(out->out, "eth0");

    const auto bound = recordOf(inTunnel);
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->path, Policy::Path::tunnel);
    EXPECT_EQ(bound->local, "10.8.0.2");

    const auto past = recordOf(bypassing);
    ASSERT_TRUE(past);
    EXPECT_EQ(past->path, Policy::Path::direct);
    // The local address belongs to eth0 while the route to the same target says tun0. The address
    // decides the path, and the disagreement is what marks the flow as bypassing.
    EXPECT_TRUE(past->bypassing);
}

// QUIC is told from the effective user: root's UDP to 443 is not QUIC, so
// a nameless flow to a block list is refused only for other users.
TEST_F(ConnectionRecordTest, UDPTo443IsQUICUnlessRoot) {
    routes["192.0.2.1"] = "eth0";
    struct Row {
        const char* label;
        std::optional<uint32_t> euid;
        NEFilterNewFlowVerdict verdict;
    };
    // An unknown user is treated like an ordinary one, so a missing identity leads to refusal and
    // not to root's exemption.
    const std::vector<Row> rows{
        {"root", 0u, NEFilterNewFlowVerdict::allow()},
        {"a user", userID, NEFilterNewFlowVerdict::drop()},
        {"no user known", std::nullopt, NEFilterNewFlowVerdict::drop()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        process(100) = program("org.example.browser", row.euid);
        FlowFacts quic;
        // The port is left at its default, which has to stay 443 for this test to mean anything.
        quic.protocol = IPPROTO_UDP;
        quic.remote = "192.0.2.1";
        quic.local = "192.168.1.5";
        EXPECT_EQ(verdictOf(open(quic)).kind(), row.verdict.kind());
    }
}

// L2TP counts as the system's own VPN only when the kernel sends it: an
// unknown owner must not let traffic pass unfiltered.
TEST_F(ConnectionRecordTest, L2TPIsTheSystemsVPNOnlyFromTheKernel) {
    // Process 0 gets an empty identity, so it is the process number and not a program name that
    // has to mark the kernel. A missing token must not be read as number 0.
    process(0) = AppIdentity{};
    struct Row {
        const char* label;
        std::optional<int32_t> pid;
        bool nativeVPN;
    };
    const std::vector<Row> rows{
        {"process 0", 0, true},
        {"no token", std::nullopt, false},
        {"another process", 100, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        state().report();
        // The counter runs on from row to row, so only the difference belongs to this flow.
        const int64_t transportsBefore = count("transport");
        FlowFacts l2tp;
        l2tp.protocol = IPPROTO_UDP;
        l2tp.remote = "192.0.2.1";
        // 1701 is the registered UDP port of L2TP.
        l2tp.port = "1701";
        l2tp.pid = row.pid;
        open(l2tp);
        // The system's VPN is decided as a program of the secure connection, its transport counted.
        EXPECT_EQ(count("transport") - transportsBefore, row.nativeVPN ? 1 : 0);
    }
}

TEST_F(ConnectionRecordTest, AnAllowedProgramOfTheSecureConnectionIsNeverDenied) {
    FilterConfig config;
    config.mode = Policy::Mode::enforce;
    config.listMode = Policy::ListMode::blocklist;
    config.deniedApps = {"org.example.vpn"};
    state().apply(config);
    process(100) = program("org.example.vpn", 0u);
    process(100).isTunnelProvider = true;
    lineage[100] = {Forebear{"org.example.launcher", std::nullopt}};

    FlowFacts flow;
    flow.port = "22";
    // Until the program has been decided, its entry in the denied apps wins, tunnel provider or
    // not.
    EXPECT_EQ(verdictOf(open(flow)).kind(), NEFilterNewFlowVerdict::Kind::drop);

    state().decide("org.example.vpn", SecureConnectionApp::State::allowed);
    EXPECT_EQ(verdictOf(open(flow)).kind(), NEFilterNewFlowVerdict::Kind::allow);
    // Two flows were opened but one is counted: the refused one does not count as transport.
    EXPECT_EQ(count("transport"), 1);
}

}  // namespace
}  // namespace fenwarden::testing
