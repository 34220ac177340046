/*
 * Checks when two sets of system rules are equal and how a set becomes filter settings, with its
 * rules in order, each side's address, port and prefix carried over, and the default action kept
 * apart from the rules.
 */
#include "FenwardenFilter/SystemRules/SystemRules.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

using fenwarden::SystemRule;
using fenwarden::SystemRules;
using platform::NEFilterAction;

namespace {

// Fills in the remote side alone; a test that needs a local side, protocol or direction sets it
// afterwards.
SystemRule rule(std::string address, int prefix, std::string port) {
    SystemRule made;
    made.address = std::move(address);
    made.prefix = prefix;
    made.port = std::move(port);
    return made;
}

TEST(SystemRulesTest, SetsAreEqualOnlyWithTheSameRulesInOrderAndTheSameDefault) {
    const SystemRules set{{rule("10.0.0.0", 8, "0"), rule("::1", 128, "53")}, NEFilterAction::filterData};
    EXPECT_EQ(set, set);
    // The same two rules the other way round make a different set, since order is part of the
    // comparison.
    EXPECT_NE(set, (SystemRules{{rule("::1", 128, "53"), rule("10.0.0.0", 8, "0")}, NEFilterAction::filterData}));
    EXPECT_NE(set, (SystemRules{set.rules, NEFilterAction::allow}));
}

TEST(SystemRulesTest, SettingsKeepTheRulesInOrderWithALocalSideOnlyWhereOneIsGiven) {
    SystemRule withLocal = rule("0.0.0.0", 0, "4500");
    withLocal.local = "192.0.2.7";
    withLocal.localPrefix = 32;
    withLocal.localPort = "51820";
    withLocal.proto = platform::NENetworkRuleProtocol::UDP;
    withLocal.direction = platform::NETrafficDirection::outbound;
    SystemRule withoutLocal = rule("127.0.0.0", 8, "0");
    withoutLocal.localPrefix = 24;  // ignored without a local address

    const auto settings = SystemRules{{withLocal, withoutLocal}, NEFilterAction::filterData}.filterSettings();
    ASSERT_EQ(settings.rules.size(), 2u);
    EXPECT_EQ(settings.defaultAction, NEFilterAction::filterData);

    const auto& first = settings.rules[0].networkRule;
    EXPECT_EQ(first.remoteNetwork.hostname, "0.0.0.0");
    EXPECT_EQ(first.remoteNetwork.port, "4500");
    EXPECT_EQ(first.remotePrefix, 0u);
    ASSERT_TRUE(first.localNetwork.has_value());
    EXPECT_EQ(first.localNetwork->hostname, "192.0.2.7");
    EXPECT_EQ(first.localNetwork->port, "51820");
    EXPECT_EQ(first.localPrefix, 32u);
    EXPECT_EQ(first.protocol, platform::NENetworkRuleProtocol::UDP);
    EXPECT_EQ(first.direction, platform::NETrafficDirection::outbound);
    // Each rule allows what it matches, while the set's own action, filterData here, applies as
    // the default.
    EXPECT_EQ(settings.rules[0].action, NEFilterAction::allow);

    const auto& second = settings.rules[1].networkRule;
    EXPECT_EQ(second.remotePrefix, 8u);
    EXPECT_FALSE(second.localNetwork.has_value());
    // The 24 set above is dropped: without a local address the prefix stays 0, so no local side is
    // half given.
    EXPECT_EQ(second.localPrefix, 0u);
}

}  // namespace
