/*
 * Follows TunnelGuard from the flow that names a target to the system rules that guard it.
 * flowOpened() passes, holds or refuses a flow. systemRules() then computes rules for open and
 * lingering targets and notes in coming and leftOut which of them got room. rulesAppliedLocked()
 * turns coming into ruled and tells which held flows to release or refuse. The order matters: a
 * target that turns up between the last two steps waits for the next computation. Tests also read
 * and set the guard's tables directly, and pass in the times themselves.
 */
#include "FenwardenFilter/SystemRules/TunnelGuard.h"
#include "Tests/FenwardenFilter/SystemRules/FlowIDs.h"

#include <gtest/gtest.h>

#include <algorithm>

using fenwarden::IPNetwork;
using fenwarden::Policy;
using fenwarden::SharedSiteList;
using fenwarden::SiteList;
using fenwarden::SystemRule;
using fenwarden::TunnelGuard;
using fenwarden::testing::flowID;
using Target = TunnelGuard::Target;
using Admission = TunnelGuard::Admission;

namespace {

const Target port5000 = Target::port("5000");
const Target hostA = Target::address("192.0.2.1");
const Target hostB = Target::address("192.0.2.2");
const Target hostV6 = Target::address("2001:db8::1");

// Each test gets a fresh guard without a memory file, so its tables start empty.
class TunnelGuardTest : public testing::Test {
protected:
    // With hold false the flow is admitted even if no rules cover its target yet, which lets a
    // test fill the tables without applying rules. The number n is the flow's identity: the same n
    // again means the same flow.
    Admission open(int n, const Target& target, bool hold = true) {
        auto flow = std::make_shared<platform::NEFilterFlow>(flowID(n), std::nullopt, std::nullopt,
                                                             platform::NETrafficDirection::outbound);
        return guard.flowOpened(flow, flowID(n), target, std::nullopt, std::nullopt,
                                platform::NEFilterNewFlowVerdict::allow(), hold);
    }
    // Calls ending in Locked expect the caller to hold the lock, while flowOpened(), flowClosed()
    // and systemRules() are called without it.
    void remove(int n) {
        std::lock_guard locked(guard.lock);
        guard.removeFlowLocked(flowID(n));
    }
    // Computes a set without putting it in force; applied() does that. room is the number of rules
    // that may be handed out, and unlimited makes it irrelevant, so tests pass 0 along with it.
    std::vector<SystemRule> rules(int64_t room, bool unlimited = false, const Policy& policy = Policy(),
                                  bool active = true) {
        return guard.systemRules(policy, active, room, unlimited, now, uptime);
    }
    // Stands for the report that the last computed set was put in force or, with false, could not
    // be.
    TunnelGuard::Outcome applied(bool ok) {
        std::lock_guard locked(guard.lock);
        return guard.rulesAppliedLocked(ok);
    }
    // Several held flows to one target fall together here, so the number of waiting flows has to
    // be read from held itself.
    std::set<Target> targetsOf(const std::vector<TunnelGuard::Held>& entries) {
        std::set<Target> targets;
        for (const auto& entry : entries) targets.insert(entry.target);
        return targets;
    }
    // Replaces the current tunnels only. Earlier ones, with the uptime at which they were last
    // seen, are in guard.tunnels.
    void setTunnels(std::set<std::string> addresses) {
        std::lock_guard locked(guard.lock);
        guard.tunnelAddresses = std::move(addresses);
    }

    TunnelGuard guard;
    // Two separate clocks: now is compared with the dates given to flowClosed() to end the
    // lingering, uptime gives the age of tunnels.
    platform::Date now{1000};
    double uptime = 5000;
};

// A target stays open while one flow is left. Of the four closes only the last brings the count to
// 0 and returns true; closing flow 1 twice, or flow 9 that never opened, changes nothing. The
// target then lingers for 60 s, from 20 to 80.
TEST_F(TunnelGuardTest, FlowsOpenCloseAndLinger) {
    EXPECT_EQ(open(1, hostA, false), Admission::pass);
    EXPECT_EQ(open(2, hostA, false), Admission::pass);
    EXPECT_EQ(open(2, hostA, false), Admission::pass);  // same id again: counted once
    EXPECT_EQ(guard.open.at(hostA), 2);
    EXPECT_EQ(guard.flows.size(), 2u);

    struct Close { int flow; double at; bool lingers; int64_t openAfter; };
    for (const auto& step : {Close{1, 10, false, 1}, Close{1, 11, false, 1}, Close{9, 12, false, 1},
                             Close{2, 20, true, 0}}) {
        SCOPED_TRACE(step.flow);
        EXPECT_EQ(guard.flowClosed(flowID(step.flow), platform::Date{step.at}), step.lingers);
        EXPECT_EQ(guard.open.contains(hostA) ? guard.open.at(hostA) : 0, step.openAfter);
    }
    EXPECT_EQ(guard.lingering.at(hostA), platform::Date{80});
    EXPECT_TRUE(guard.holdsEntries());

    // A new flow ends the lingering, so the target goes back to being counted as open.
    open(3, hostA, false);
    EXPECT_FALSE(guard.lingering.contains(hostA));
    EXPECT_EQ(guard.open.at(hostA), 1);
}

// Unlike flowClosed(), removing the last flow starts no 60 s of lingering, so the guard is empty
// right after it. An unknown id changes nothing.
TEST_F(TunnelGuardTest, RemovalForgetsAtOnceWithoutLinger) {
    open(1, hostA, false);
    open(2, hostA, false);
    remove(1);
    EXPECT_EQ(guard.open.at(hostA), 1);
    remove(7);  // never registered
    remove(2);
    EXPECT_FALSE(guard.open.contains(hostA));
    EXPECT_FALSE(guard.lingering.contains(hostA));
    EXPECT_FALSE(guard.holdsEntries());
}

TEST_F(TunnelGuardTest, RefusedTargetsLeaveNoRoomWhenClosedOrWhenAnotherLingers) {
    EXPECT_EQ(open(1, hostA), Admission::hold);
    EXPECT_EQ(open(2, hostB), Admission::hold);
    EXPECT_TRUE(rules(0).empty());
    // Applying a set that left both targets out refuses their held flows and enters the targets in
    // noRoom, where later flows are turned away at once.
    const auto outcome = applied(true);
    EXPECT_TRUE(outcome.released.empty());
    EXPECT_EQ(targetsOf(outcome.refused), (std::set<Target>{hostA, hostB}));
    // A refused flow still counts as open, so hostA stays in noRoom until flows 1 and 3 have both
    // closed.
    EXPECT_EQ(open(3, hostA), Admission::refuse);

    // hostA's last flows close: it leaves noRoom and does not linger.
    EXPECT_FALSE(guard.flowClosed(flowID(1), now));
    EXPECT_FALSE(guard.flowClosed(flowID(3), now));
    EXPECT_FALSE(guard.lingering.contains(hostA));
    EXPECT_EQ(guard.noRoom, std::set<Target>{hostB});

    // A lingering target frees room: hostB's next flow is held again.
    open(4, port5000, false);
    EXPECT_TRUE(guard.flowClosed(flowID(4), now));
    // Clearing noRoom grants nothing yet: hostB's flow is held, and the next computation decides
    // anew whether it fits.
    EXPECT_TRUE(guard.noRoom.empty());
    EXPECT_EQ(open(5, hostB), Admission::hold);
}

// Only the presence of an entry counts, not its date: the lingering one ends at 5 and still makes
// holdsEntries() true.
TEST_F(TunnelGuardTest, HoldsEntriesWhenAnyTableHasOneAndReadsTheEpoch) {
    EXPECT_FALSE(guard.holdsEntries());
    guard.inherited[hostA] = {TunnelGuard::Owner{7, 9}};
    EXPECT_TRUE(guard.holdsEntries());
    guard.inherited.clear();
    guard.lingering[hostA] = platform::Date{5};
    EXPECT_TRUE(guard.holdsEntries());
    guard.epoch = 3;
    EXPECT_EQ(guard.currentEpoch(), 3u);
}

using TunnelGuardRulesTest = TunnelGuardTest;

// In both rounds the rules are empty, but coming is then an empty set rather than without a value.
// That pending set, not the one in force, decides about the next flow.
TEST_F(TunnelGuardRulesTest, NothingGuardedOrInactiveGivesNoRulesAndClearsRuled) {
    for (const bool active : {true, false}) {
        SCOPED_TRACE(active);
        TunnelGuard fresh;
        // Marks hostA as covered by the rules in force, so the hold further down can only come
        // from the empty coming set.
        fresh.ruled = {hostA};
        if (active) {
            EXPECT_TRUE(fresh.systemRules(Policy(), true, 100, false, now, uptime).empty());
        } else {
            fresh.flowOpened(nullptr, flowID(1), hostA, std::nullopt, std::nullopt,
                             platform::NEFilterNewFlowVerdict::allow(), false);
            EXPECT_TRUE(fresh.systemRules(Policy(), false, 100, true, now, uptime).empty());
        }
        EXPECT_EQ(fresh.coming, std::set<Target>{});
        // The new set no longer covers hostA: its next flow waits.
        EXPECT_EQ(fresh.flowOpened(nullptr, flowID(2), hostA, std::nullopt, std::nullopt,
                                   platform::NEFilterNewFlowVerdict::allow(), true),
                  Admission::hold);
        // Kept to the end of the round, for rulesAppliedLocked() and the reads of ruled and held
        // after it.
        std::lock_guard locked(fresh.lock);
        const auto outcome = fresh.rulesAppliedLocked(true);
        EXPECT_TRUE(fresh.ruled.empty());
        // Inactive rules release everything; active ones keep it waiting for a set that covers it.
        EXPECT_EQ(outcome.released.size(), active ? 0u : 1u);
        EXPECT_TRUE(outcome.refused.empty());
        EXPECT_EQ(fresh.held.size(), active ? 1u : 0u);
    }
}

// An allow-listed address costs no rule, so it enters coming even with room 0, and applying the
// empty list still releases the flow held for it. Once hostA is in ruled, its next flow passes at
// once.
TEST_F(TunnelGuardRulesTest, AllowListedAddressesAreCoveredWithoutRules) {
    Policy policy;
    policy.listMode = Policy::ListMode::allowlist;
    policy.list = SharedSiteList(SiteList("192.0.2.1"));
    EXPECT_EQ(open(1, hostA), Admission::hold);
    EXPECT_TRUE(rules(0, false, policy).empty());
    EXPECT_EQ(guard.coming, std::set<Target>{hostA});
    const auto outcome = applied(true);
    EXPECT_EQ(guard.ruled, std::set<Target>{hostA});
    EXPECT_EQ(targetsOf(outcome.released), std::set<Target>{hostA});
    EXPECT_EQ(open(2, hostA), Admission::pass);
}

// With room 17, hostB is already ruled and takes 8, which leaves 9. The port's 10 do not fit and
// are passed over, hostV6 takes 2, and the remaining 7 are too few for the lingering hostA. That
// makes 10 rules. Room 20 is used up by 8 + 10 + 2, and room 28 adds hostA's 8.
TEST_F(TunnelGuardRulesTest, RoomGoesToRuledLiveTargetsFirstAndSkipsWhatDoesNotFit) {
    // Without tunnels: a port costs 10, an IPv4 address 8 (the IPv4 part of
    // the guarded space), an IPv6 address 2.
    guard.ruled = {hostB};
    open(1, port5000, false);
    open(2, hostB, false);
    open(3, hostV6, false);
    open(4, hostA, false);
    guard.flowClosed(flowID(4), now);  // lingering: last in line

    // count is a number of rules, covered a set of targets.
    struct Case { int64_t room; std::set<Target> covered; size_t count; };
    for (const auto& example : {Case{17, {hostB, hostV6}, 10}, Case{20, {hostB, port5000, hostV6}, 20},
                                Case{28, {hostB, port5000, hostV6, hostA}, 28}, Case{1, {}, 0}}) {
        SCOPED_TRACE(example.room);
        EXPECT_EQ(rules(example.room).size(), example.count);
        EXPECT_EQ(guard.coming, example.covered);
        std::set<Target> left{hostA, hostB, hostV6, port5000};
        for (const auto& target : example.covered) left.erase(target);
        EXPECT_EQ(guard.leftOut, left);
        std::lock_guard locked(guard.lock);
        // One port and three addresses are guarded, the lingering one included, whether or not
        // they got rules. The third number is that of the targets left out.
        EXPECT_EQ(guard.guardedCountsLocked(), (TunnelGuard::Counts{1, 3, int64_t(left.size())}));
    }
}

// The port takes one allow rule for the tunnel and ten drops. The address gets no allow rule: the
// tunnel is cut out of the local ranges instead. One of the eight IPv4 networks holds it and gives
// way to the 27 blocks around it, so 7 + 27 = 34.
TEST_F(TunnelGuardRulesTest, OnePortAndOneAddressWithOneTunnel) {
    setTunnels({"10.8.0.2"});
    open(1, port5000, false);
    open(2, hostA, false);
    const auto all = rules(0, true);
    ASSERT_EQ(all.size(), 11u + 34u);

    // The allow rule has to stand ahead of the drops for the same port, because their ranges are
    // not cut and take in the tunnel's own address.
    const SystemRule allow = all[0];
    EXPECT_EQ(allow.action, platform::NEFilterAction::allow);
    EXPECT_EQ(allow.address, "0.0.0.0");
    EXPECT_EQ(allow.local, "10.8.0.2");
    EXPECT_EQ(allow.localPrefix, 32);
    EXPECT_EQ(allow.localPort, "5000");
    for (size_t i = 0; i < 10; ++i) {
        // The drops follow guardedSpace() in its order, and the remote address is the wildcard of
        // the same family as the local range.
        const auto& range = TunnelGuard::guardedSpace()[i];
        EXPECT_EQ(all[1 + i].local, range.address());
        EXPECT_EQ(all[1 + i].localPrefix, range.prefix());
        EXPECT_EQ(all[1 + i].address, range.v6() ? "::" : "0.0.0.0");
        EXPECT_EQ(all[1 + i].action, platform::NEFilterAction::drop);
    }
    const auto tunnel = *IPNetwork::fromAddress("10.8.0.2");
    for (size_t i = 11; i < all.size(); ++i) {
        EXPECT_EQ(all[i].address, "192.0.2.1");
        EXPECT_EQ(all[i].prefix, 32);
        EXPECT_EQ(all[i].localPort, "0");
        // Rebuilt as a network from address and prefix, so that contains() tests the whole range
        // and not just its first address.
        const auto local = *IPNetwork::fromBytes(IPNetwork::fromAddress(*all[i].local)->bytes(), all[i].localPrefix);
        EXPECT_FALSE(local.contains(tunnel));
    }
    for (const auto& rule : all) {
        EXPECT_EQ(rule.proto, platform::NENetworkRuleProtocol::UDP);
        EXPECT_EQ(rule.direction, platform::NETrafficDirection::outbound);
        EXPECT_EQ(rule.port, "0");
    }
}

// A real address in the tunnel's /64 has to stay guarded, so in that case only the tunnel's own
// /128 is left out of the drops.
TEST_F(TunnelGuardRulesTest, AnIPv6TunnelCutsItsSlash64UnlessARealAddressSharesIt) {
    setTunnels({"2001:db8:1::5"});
    open(1, hostV6, false);
    struct Case { std::set<std::string> real; size_t count; };
    // 2000::/3 less a /64 leaves 61 networks, less a /128 leaves 125; fc00::/7 adds one.
    for (const auto& example : {Case{{}, 62}, Case{{"2001:db8:1::9"}, 126}}) {
        guard.realAddresses = example.real;
        EXPECT_EQ(rules(0, true).size(), example.count);
    }
}

TEST_F(TunnelGuardRulesTest, OnlyTheFourNewestRecentTunnelsCount) {
    open(1, port5000, false);
    guard.tunnels = {{"10.8.0.1", uptime - 700}, {"10.8.0.2", uptime - 50}, {"10.8.0.3", uptime - 40},
                     {"10.8.0.4", uptime - 30}, {"10.8.0.5", uptime - 20}, {"10.8.0.6", uptime - 60}};
    setTunnels({"10.8.0.9"});  // current: stamped now, the newest
    const auto all = rules(0, true);
    ASSERT_EQ(all.size(), 14u);
    std::vector<std::string> allowed;
    for (size_t i = 0; i < 4; ++i) allowed.push_back(*all[i].local);
    EXPECT_EQ(allowed, (std::vector<std::string>{"10.8.0.3", "10.8.0.4", "10.8.0.5", "10.8.0.9"}));

    // Past 600 s a left tunnel gives no allow rule: a port then only drops.
    guard.tunnels.clear();
    // The current set has to be emptied as well, since a current tunnel is stamped anew by each
    // computation and would get its allow rule again.
    setTunnels({});
    EXPECT_EQ(rules(0, true).size(), 10u);
}

// A held flow's fate depends on where its target stood in the last computation: covered is
// released, left out is refused, unknown waits for the next set. A failure refuses all three, even
// hostB that was never computed, and leaves ruled empty. Inactive rules release all three.
TEST_F(TunnelGuardRulesTest, AppliedRulesReleaseRefuseOrKeepHeldFlows) {
    struct Case { const char* name; bool ok; bool active; std::set<Target> released; std::set<Target> refused;
                  std::set<Target> ruled; size_t waiting; };
    // Room 10 fits the port only; hostA (8) is then left out, hostB was never in the computation.
    for (const auto& example : {Case{"ok", true, true, {port5000}, {hostA}, {port5000}, 1},
                                Case{"failed", false, true, {}, {port5000, hostA, hostB}, {}, 0},
                                Case{"inactive", true, false, {port5000, hostA, hostB}, {}, {}, 0}}) {
        SCOPED_TRACE(example.name);
        TunnelGuard fresh;
        for (const auto& [n, target] : {std::pair{1, port5000}, std::pair{2, hostA}}) {
            fresh.flowOpened(nullptr, flowID(n), target, std::nullopt, std::nullopt,
                             platform::NEFilterNewFlowVerdict::allow(), true);
        }
        fresh.systemRules(Policy(), example.active, 10, false, now, uptime);
        // Opened after systemRules(), so hostB is in neither coming nor leftOut.
        fresh.flowOpened(nullptr, flowID(3), hostB, std::nullopt, std::nullopt,
                         platform::NEFilterNewFlowVerdict::allow(), true);
        std::lock_guard locked(fresh.lock);
        const auto outcome = fresh.rulesAppliedLocked(example.ok);
        EXPECT_EQ(targetsOf(outcome.released), example.released);
        EXPECT_EQ(targetsOf(outcome.refused), example.refused);
        EXPECT_EQ(fresh.ruled, example.ruled);
        EXPECT_EQ(fresh.held.size(), example.waiting);
        EXPECT_EQ(fresh.noRoom, example.refused);
        // Success or failure, the pending set is used up, and coming has no value until the next
        // computation.
        EXPECT_FALSE(fresh.coming);
    }
}

// The end of the 60 s no longer counts as lingering. Closed at 941, hostA lasts until 1001 and
// keeps its 8 rules at 1000; closed at 940, it ends at exactly 1000 and is gone.
TEST_F(TunnelGuardRulesTest, LingeringTargetsKeepTheirRulesUntilTheyExpire) {
    struct Case { double closedAt; size_t count; };
    for (const auto& example : {Case{now.secondsSinceReference - 59, 8}, Case{now.secondsSinceReference - 60, 0}}) {
        // In the second round this also clears the lingering entry left by the first, so the new
        // closing time alone decides.
        open(1, hostA, false);
        guard.flowClosed(flowID(1), platform::Date{example.closedAt});
        EXPECT_EQ(rules(0, true).size(), example.count);
        EXPECT_EQ(guard.lingering.contains(hostA), example.count > 0);
    }
}

}  // namespace
