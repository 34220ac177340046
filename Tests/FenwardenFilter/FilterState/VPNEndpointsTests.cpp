/*
 * Follows the VPN endpoints that the state learns from UDP flows, TCP flows and server routes,
 * from learning to forgetting. An endpoint is kept in memory.json under a key of client, address
 * and port, with a date that use renews. The tests learn endpoints or place them on disk, then
 * compare clientEndpoints(), the narrower clientTransports() meant for the system rules, the log
 * and the saved file.
 */
#include <nlohmann/json.hpp>

#include "FilterStateFixture.h"
#include "Platform/Storage/Files.h"
#include "Platform/Data/JSON.h"

namespace fenwarden::testing {
namespace {

using Endpoint = FilterState::Endpoint;

class VPNEndpointsTest : public FilterStateTest {
protected:
    // The second advanced lets the pending memory write run, and it also moves the clock for the
    // caller. A save must have been queued, or the dereferences have nothing to read.
    nlohmann::json savedMemory() {
        time.advance(1);
        return *platform::parseJSON(*platform::readTextFile(folder / "memory.json"));
    }
    size_t linesWith(const std::string& text) {
        size_t count = 0;
        for (const auto& message : logs.messages()) count += message == text;
        return count;
    }
};

TEST_F(VPNEndpointsTest, PortsThatAreNeverLearned) {
    // 19302 and 19309 are refused, while 19310 below is learned. 443 is refused for UDP but
    // accepted for TCP further down.
    for (const char* port : {"443", "53", "123", "853", "80", "0", "3478", "5350", "19302", "19309"}) {
        state().learnUDPEndpoint("com.vpn", "203.0.113.7", port);
    }
    state().learnUDPEndpoint("com.vpn", "192.168.1.1", "1194");
    for (const char* port : {"53", "853", "0"}) state().learnTCPEndpoint("com.vpn", "203.0.113.7", port);
    EXPECT_TRUE(state().clientEndpoints().empty());

    state().learnUDPEndpoint("com.vpn", "203.0.113.7", "19310");
    state().learnTCPEndpoint("com.vpn", "203.0.113.7", "443");
    state().learnTCPEndpoint("com.vpn", "203.0.113.8", "1443");
    // TCP on a web port is remembered but never reaches the system rules.
    EXPECT_EQ(state().clientTransports(), (std::vector<Endpoint>{{"203.0.113.7", "19310", true},
                                                                {"203.0.113.8", "1443", false}}));
}

TEST_F(VPNEndpointsTest, LearningTwiceLogsOnceAndRenewsTheDate) {
    state().learnUDPEndpoint(std::nullopt, "203.0.113.7", "51820");
    time.advance(10);
    state().learnUDPEndpoint(std::nullopt, "203.0.113.7", "51820");
    EXPECT_EQ(linesWith("VPN client UDP endpoint, port 51820"), 1u);
    EXPECT_EQ(savedMemory()["udpTransports"].size(), 1u);
    EXPECT_TRUE(state().hasClientEndpoint(std::nullopt, "203.0.113.7"));
    EXPECT_FALSE(state().hasClientEndpoint("com.vpn", "203.0.113.7"));
}

TEST_F(VPNEndpointsTest, TheFiftyFirstEndpointDropsTheOldest) {
    // Learned one second apart, so index 0 has the oldest date: 51 learned, 50 kept.
    for (int index = 0; index < 51; ++index) {
        state().learnUDPEndpoint("com.vpn", "203.0.113." + std::to_string(index), "1194");
        time.advance(1);
    }
    const auto endpoints = state().clientEndpoints();
    EXPECT_EQ(endpoints.size(), 50u);
    EXPECT_FALSE(endpoints.contains("203.0.113.0 1194"));
    EXPECT_TRUE(endpoints.contains("203.0.113.50 1194"));
}

TEST_F(VPNEndpointsTest, AServerRouteOfUDPIsAlsoAUDPEndpoint) {
    state().learnServerRoute("/opt/My VPN/bin/client", "203.0.113.7", "1194", true);
    // A TCP server route gives no TCP endpoint and no such log line, but the client still counts
    // as having this address.
    state().learnServerRoute("/opt/My VPN/bin/client", "203.0.113.9", "8443", false);
    EXPECT_TRUE(logs.contains("VPN client by its server's route: client, port 1194"));
    EXPECT_TRUE(logs.contains("VPN client UDP endpoint, port 1194"));
    EXPECT_TRUE(logs.contains("VPN client by its server's route: client, port 8443"));
    EXPECT_FALSE(logs.contains("VPN client TCP endpoint, port 8443"));
    EXPECT_TRUE(state().hasClientEndpoint("/opt/My VPN/bin/client", "203.0.113.9"));
    {
        // The scope gives the lock back before clientTransports(), which is not a Locked member.
        // The flag passed below is true for the route learned with false and false for the one
        // learned with true.
        std::lock_guard guard(state().lock);
        EXPECT_TRUE(state().isVPNTransportLocked("/opt/My VPN/bin/client 203.0.113.9 8443", true));
        EXPECT_TRUE(state().isVPNTransportLocked("/opt/My VPN/bin/client 203.0.113.7 1194", false));
        // Asks by the front part of a key, up to and including the space after the client's path.
        EXPECT_TRUE(state().hasVPNTransportLocked("/opt/My VPN/bin/client "));
    }
    // Server routes never reach the system rules; the UDP endpoint does.
    EXPECT_EQ(state().clientTransports(), (std::vector<Endpoint>{{"203.0.113.7", "1194", true}}));
}

TEST_F(VPNEndpointsTest, TheSystemRulesGetTheEndpointsKnownAtFilterStart) {
    state().learnUDPEndpoint("a", "203.0.113.1", "1194");
    // A later call gives this same list, although an endpoint was learned in between, until
    // setRulesChange has it taken anew.
    const auto atStart = state().clientTransports();
    state().learnUDPEndpoint("a", "203.0.113.2", "1194");
    EXPECT_EQ(state().clientTransports(), atStart);
    state().setRulesChange([] {});
    EXPECT_EQ(state().clientTransports().size(), 2u);
}

TEST_F(VPNEndpointsTest, EndpointsUnusedForThirtyDaysAreForgottenAfterTheQuietStart) {
    // This class makes no folder in a SetUp of its own, and the file has to be there before the
    // first state().
    StateFolder::makeFolder(folder);
    const platform::Date now = time.clock().now();
    const double day = 86400;
    nlohmann::json memory;
    // The client's path has a space, so address and port are the last two words of a key. The
    // address is given back in short form, 2001:db8:0::1 as 2001:db8::1; bad has no address and
    // yields no endpoint.
    memory["udpTransports"] = {{"/opt/my vpn 2001:db8:0::1 1194", now.adding(-31 * day).secondsSinceReference},
                               {"/opt/my vpn 203.0.113.1 1194", now.adding(-31 * day).secondsSinceReference},
                               {"other 203.0.113.2 1194", now.adding(-31 * day).secondsSinceReference},
                               {"bad", now.adding(-90 * day).secondsSinceReference}};
    memory["tcpTransports"] = {{"x 203.0.113.3 443", now.adding(-2 * day).secondsSinceReference}};
    ASSERT_TRUE(platform::writeFileAtomically(folder / "memory.json", memory.dump()));
    EXPECT_EQ(state().clientEndpoints(), (std::set<std::string>{"2001:db8::1 1194", "203.0.113.1 1194",
                                                                 "203.0.113.2 1194", "203.0.113.3 443"}));

    state().forgetOldEndpoints({"2001:db8::1 1194"}, {}, now);
    EXPECT_FALSE(logs.contains("VPN client endpoints unused for 30 days forgotten: 2"));
    time.advance(600.5);
    state().forgetOldEndpoints({"2001:db8::1 1194", "203.0.113.3 443"}, {"/opt/my vpn"}, time.clock().now());
    EXPECT_TRUE(logs.contains("VPN client endpoints unused for 30 days forgotten: 1"));
    const auto saved = savedMemory();
    // Four keys less one: bad stays in the file, though it is 90 days old and gives no endpoint.
    EXPECT_EQ(saved["udpTransports"].size(), 3u);
    EXPECT_FALSE(saved["udpTransports"].contains("other 203.0.113.2 1194"));
    // Being spared renews the date. The expected value is built from the earlier now, so the extra
    // second in savedMemory() does not matter.
    EXPECT_EQ(saved["udpTransports"]["/opt/my vpn 203.0.113.1 1194"], now.adding(600.5).secondsSinceReference);
    EXPECT_EQ(saved["tcpTransports"]["x 203.0.113.3 443"], now.adding(600.5).secondsSinceReference);
}

}  // namespace
}  // namespace fenwarden::testing
