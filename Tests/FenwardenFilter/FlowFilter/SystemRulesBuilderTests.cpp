/*
 * Builds system rule sets from faked sources and compares their size, order and single entries.
 * The fixture's fields stand behind the sources, so a test sets fields, calls build() and looks at
 * the returned set. Order matters in these checks as much as content: proxies come first, then
 * DNS, the other fixed rules, the VPN ports, and last the clients, which are the part that a cap
 * shortens.
 */
#include "FenwardenFilter/FlowFilter/SystemRulesBuilder.h"

#include <gtest/gtest.h>

#include "FenwardenFilter/SystemRules/TunnelGuard.h"
#include "Platform/Logging/LogCapture.h"

using fenwarden::FilterState;
using fenwarden::Policy;
using fenwarden::SystemRule;
using fenwarden::SystemRulesBuilder;
using platform::NEFilterAction;
using platform::NENetworkRuleProtocol;
using platform::NETrafficDirection;

namespace {

class SystemRulesBuilderTest : public ::testing::Test {
protected:
    // The sources read the fixture's fields when they are called, so a change to a field takes
    // effect at the next build(). Each call makes a new builder but passes the same guard. Without
    // a cap the builder uses its own limit, which the 332 rules of the largest set here fit into.
    fenwarden::SystemRules build(std::optional<int64_t> cap = std::nullopt) {
        SystemRulesBuilder::Sources fakes;
        fakes.yields = [this] { return yields; };
        fakes.policy = [this] {
            Policy policy;
            policy.checkLookups = checkLookups;
            return policy;
        };
        fakes.sandboxed = [this] { return sandboxed; };
        // Records the argument so that a test can see whether the machine's own proxies were asked
        // for; the list returned is the same either way.
        fakes.proxyEndpoints = [this](bool includingOwn) {
            askedOwn = includingOwn;
            return proxies;
        };
        fakes.nativeVPN = [this] { return native; };
        fakes.clientTransports = [this] { return clients; };
        fakes.listsClose = [] { return false; };
        fakes.now = [] { return platform::Date{725846400}; };
        fakes.uptime = [] { return 1000.0; };
        return SystemRulesBuilder(fakes, guard, platform::Logger("tech.tavrin.fenwarden", "filter")).build(cap);
    }
    static size_t countOf(const fenwarden::SystemRules& set, const std::string& port) {
        return size_t(std::count_if(set.rules.begin(), set.rules.end(), [&](const SystemRule& rule) { return rule.port == port; }));
    }

    platform::LogCapture logs;
    fenwarden::TunnelGuard guard;
    bool yields = false;
    bool checkLookups = false;
    bool sandboxed = false;
    bool native = false;
    bool askedOwn = false;
    std::vector<std::pair<std::string, std::string>> proxies;
    std::vector<FilterState::Endpoint> clients;
};

TEST_F(SystemRulesBuilderTest, TheFixedRulesInTheirOrder) {
    const auto plain = build();
    // The 26 are 11 rules for port 53 (indexes 0 to 10), 2 for port 853 (11 and 12) and 13 more
    // from index 13 on. Turning checkLookups on removes the two for 853, which leaves 24.
    EXPECT_EQ(plain.rules.size(), 26u);
    EXPECT_EQ(plain.defaultAction, NEFilterAction::filterData);
    EXPECT_EQ(plain.rules.front(),
              (SystemRule{"10.0.0.0", 8, "53", std::nullopt, 0, "0", NENetworkRuleProtocol::any,
                          NETrafficDirection::outbound, NEFilterAction::filterData}));
    EXPECT_EQ(countOf(plain, "53"), 11u) << "no DNS rule for 127.0.0.0/8 or ::1";
    EXPECT_EQ(plain.rules[11], (SystemRule{"0.0.0.0", 0, "853", std::nullopt, 0, "0", NENetworkRuleProtocol::any,
                                           NETrafficDirection::outbound, NEFilterAction::allow}));
    EXPECT_EQ(plain.rules[13], (SystemRule{"10.0.0.0", 8, "0", std::nullopt, 0, "0", NENetworkRuleProtocol::any,
                                           NETrafficDirection::any, NEFilterAction::allow}));
    checkLookups = true;
    EXPECT_EQ(build().rules.size(), 24u);
    EXPECT_EQ(countOf(build(), "853"), 0u);

    // checkLookups is still on from the step above, so 13 is the count with both switches set. The
    // default action turns to allow as well, so traffic that no rule matches is no longer sent to
    // the filter.
    yields = true;
    const auto yielding = build();
    EXPECT_EQ(yielding.rules.size(), 13u);
    EXPECT_EQ(yielding.defaultAction, NEFilterAction::allow);
}

TEST_F(SystemRulesBuilderTest, ProxiesOwnVPNPortsAndClientsWithinTheCap) {
    checkLookups = true;
    proxies = {{"127.0.0.1", "8080"}, {"::1", "8080"}};
    native = true;
    // Addresses repeat after 250 entries, but the ports run from 1000 to 1299, so all 300
    // endpoints differ. Even indexes set the third member, which yields a UDP rule, and odd ones
    // yield TCP.
    for (int index = 0; index < 300; ++index)
        clients.push_back({"198.51.100." + std::to_string(index % 250), std::to_string(1000 + index), index % 2 == 0});
    const auto set = build();
    EXPECT_TRUE(askedOwn);
    EXPECT_EQ(set.rules[0], (SystemRule{"127.0.0.1", 32, "8080", std::nullopt, 0, "0", NENetworkRuleProtocol::TCP,
                                        NETrafficDirection::outbound, NEFilterAction::filterData}));
    EXPECT_EQ(set.rules[1].prefix, 128);
    // 2 proxies, 11 DNS rules, 13 others and 6 VPN port rules make 32. The VPN rules therefore
    // start at index 26, the last of them is at 31, and the first client is at 32.
    const size_t fixed = 2 + 11 + 13 + 6;
    EXPECT_EQ(set.rules[2 + 11 + 13], (SystemRule{"0.0.0.0", 0, "500", std::nullopt, 0, "0", NENetworkRuleProtocol::UDP,
                                                  NETrafficDirection::outbound, NEFilterAction::allow}));
    EXPECT_EQ(set.rules[fixed - 1].address, "::");
    EXPECT_EQ(set.rules[fixed - 1].port, "1701");
    EXPECT_EQ(set.rules.size(), fixed + 300);
    EXPECT_EQ(set.rules[fixed].proto, NENetworkRuleProtocol::UDP);
    EXPECT_EQ(set.rules[fixed + 1].proto, NENetworkRuleProtocol::TCP);

    // The full set has 332 rules: caps of 200 and 300 cut clients off, while 350, 375 and 387
    // change nothing.
    for (int64_t cap : {200, 300, 350, 375, 387}) {
        SCOPED_TRACE(cap);
        EXPECT_EQ(build(cap).rules.size(), size_t(std::min<int64_t>(cap, int64_t(fixed + 300))));
    }
    EXPECT_EQ(build(10).rules.size(), fixed) << "the fixed rules always go in";

    // askedOwn is still true from the earlier builds, so it turns false only if the builder does
    // call the proxy source, this time with false.
    sandboxed = true;
    build();
    EXPECT_FALSE(askedOwn) << "a sandboxed filter covers no proxies on this machine";
}

}  // namespace
