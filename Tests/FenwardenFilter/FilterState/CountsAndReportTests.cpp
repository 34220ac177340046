/*
 * Feeds events, counts and notes into a filter state on a manual clock and checks what its report
 * makes of them, then does the same for the block log behind it. Helpers take the state's lock
 * around the calls that need it held, and recent() goes through the full report, so the tests see
 * entries as a reader of the report would. Times are plain seconds, which lets a test stand just
 * inside or just outside a limit. Files and the sandbox flag have to be in place before the first
 * state() call, since that call builds the state; routes, owners and other fakes can change later.
 */
#include <limits>

#include <nlohmann/json.hpp>

#include "FilterStateFixture.h"
#include "Platform/Storage/Files.h"
#include "Support/Numbered.h"

namespace fenwarden::testing {
namespace {

using testsupport::numbered;

class CountsAndReportTest : public FilterStateTest {
protected:
    // The date is given in seconds and need not match the manual clock. The count starts at 1, so
    // a merged entry's count equals the number of events it stands for.
    FilterEvent event(const std::string& host, bool blocked, double at) {
        return FilterEvent(platform::Date{at}, host, std::nullopt, "443", "com.example.app", blocked, 1, std::nullopt,
                           "allowlist");
    }
    void remember(const FilterEvent& event) {
        // rememberLocked and noteLookupPastLocked expect the caller to hold this lock, so the
        // helpers take it and release it before a test asks for a report.
        std::lock_guard guard(state().lock);
        state().rememberLocked(event);
    }
    void noteLookupPast() {
        std::lock_guard guard(state().lock);
        state().noteLookupPastLocked();
    }
    std::vector<FilterEvent> recent() { return state().report().recent; }
};

// Sums saturate instead of wrapping. For signIn: most, plus 1 stays most, plus most stays most,
// then minus 1 gives most - 1, so the excess is forgotten and not owed. For proxy, least minus 1
// stays least.
TEST_F(CountsAndReportTest, CountsAddUpByReasonAndStopAtTheEndsOfTheirRange) {
    constexpr int64_t most = std::numeric_limits<int64_t>::max();
    constexpr int64_t least = std::numeric_limits<int64_t>::min();
    state().count(Policy::Reason::listed, 1);
    state().count(Policy::Reason::listed, 2);
    state().count(Policy::Reason::tunnel, -1);
    state().count(Policy::Reason::signIn, most);
    state().count(Policy::Reason::signIn, 1);
    state().count(Policy::Reason::signIn, most);
    state().count(Policy::Reason::proxy, least);
    state().count(Policy::Reason::proxy, -1);
    state().count(Policy::Reason::signIn, -1);
    EXPECT_EQ(state().report().counts, (std::map<std::string, int64_t>{
                                           {"listed", 3}, {"tunnel", -1}, {"signIn", most - 1}, {"proxy", least}}));
}

TEST_F(CountsAndReportTest, RepeatsWithinAMinuteMergeIntoOneEntry) {
    for (int second = 0; second < 10; ++second) remember(event("a.example", false, 100 + second));
    // The merged entry takes the date of the newest repeat, 109, not that of the first, 100.
    auto merged = event("a.example", false, 109);
    merged.count = 10;
    EXPECT_EQ(recent(), std::vector<FilterEvent>{merged});
    // The count by outcome grows with each event, merged or not.
    EXPECT_EQ(state().report().counts.at("wouldBlock"), 10);

    // Blocked and would-block events never merge; 61 s later starts anew.
    remember(event("a.example", true, 110));
    remember(event("b.example", false, 111));
    // Measured from the merged entry's last date, 109, not from its first: 170 - 109 = 61 s, just
    // past the minute.
    remember(event("a.example", false, 170));
    const auto entries = recent();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0], merged);
    EXPECT_TRUE(entries[1].blocked);
    EXPECT_EQ(entries[3], event("a.example", false, 170));

    // A repeat moves its entry to the end.
    remember(event("b.example", false, 150));
    EXPECT_EQ(recent().back().host, "b.example");
    EXPECT_EQ(recent().back().count, 2);
}

TEST_F(CountsAndReportTest, OnlyTheNewestMatchIsMerged) {
    remember(event("a.example", false, 100));
    // 100 s after the first, so a second entry for the same host begins. The event at 210 is
    // within a minute of this one and joins it, leaving the older entry at 1.
    remember(event("a.example", false, 200));
    remember(event("a.example", false, 210));
    const auto entries = recent();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].count, 1);
    EXPECT_EQ(entries[1].count, 2);
}

TEST_F(CountsAndReportTest, TheNewestHundredAreKeptAndFiftyReported) {
    // Hosts h0 to h149 make 150 entries. The last hundred, h50 to h149, are kept, and the report
    // shows the last fifty, h100 to h149.
    for (int index = 0; index < 150; ++index) remember(event(numbered("h", index).append(".example"), true, 100));
    const auto entries = recent();
    ASSERT_EQ(entries.size(), 50u);
    EXPECT_EQ(entries.front().host, "h100.example");
    EXPECT_EQ(entries.back().host, "h149.example");
    // The 100 newest stay: a repeat of the 50th from last still merges.
    remember(event("h50.example", true, 120));
    EXPECT_EQ(recent().back().count, 2);
    // h49 was already dropped, so there is nothing to merge with and it starts again at 1.
    remember(event("h49.example", true, 120));
    EXPECT_EQ(recent().back().count, 1);
}

TEST_F(CountsAndReportTest, ClearingEventsKeepsTheCountsByReason) {
    state().count(Policy::Reason::listed, 4);
    remember(event("a.example", true, 1));
    remember(event("b.example", false, 1));
    state().clearEvents();
    const auto report = state().report();
    EXPECT_TRUE(report.recent.empty());
    // The two events had added "blocked" and "wouldBlock" counts; those go with the events, while
    // the count for the reason "listed" stays.
    EXPECT_EQ(report.counts, (std::map<std::string, int64_t>{{"listed", 4}}));
    // Only the first two calls are compared because the report after the clearing asks for the
    // route and adds its own.
    EXPECT_EQ((Calls(calls.begin(), calls.begin() + 2)), (Calls{"names.clear", "names.save"}));
}

// Sets each input to something distinct, so a field filled from the wrong source shows up in the
// comparison of whole reports. The files come first, then the state, then the steps on the clock
// that the expected dates and orders are derived from.
TEST_F(CountsAndReportTest, EveryFieldOfTheReport) {
    StateFolder::makeFolder(folder);
    ASSERT_TRUE(platform::writeFileAtomically(folder / "config.json",
                                              R"({"listMode":"blocklist","blockText":"a.example\nb.example"})"));
    // The three dates are deliberately out of order to prove the sorting by date. "com.gone" has
    // no proposal and therefore must not appear among the connecting apps.
    ASSERT_TRUE(platform::writeFileAtomically(folder / "memory.json", R"({
        "proposedClients": {"com.late": 300, "com.early": 100, "com.owner": 200},
        "connectingClients": ["com.late", "com.early", "com.gone"],
        "clientDecisions": {"com.vpn": "allowed"}})"));
    const platform::Date started = time.clock().now();
    state();
    time.advance(50);
    state().setMode(Policy::Mode::off, 600);
    state().count(Policy::Reason::listed, 2);
    remember(event("a.example", true, 1));
    noteLookupPast();
    noteLookupPast();
    time.advance(60);
    // The three lookups fall at 50, 50 and 110 s. The report is taken at 111 s, when the oldest is
    // 61 s old, so all three still count.
    noteLookupPast();
    state().noteHiddenBlocked("old.example");
    state().noteClosedUnseen("closed.example");
    time.advance(1);
    state().noteHiddenBlocked("new.example");
    state().setFiltering(true);
    state().setRulesFailed(true);
    state().noteSignInBlocked(std::nullopt);
    route = "tun0";
    clientScan.done = true;
    // One owner of the filter's own team, one with a proposed identifier and one with no names at
    // all. Only the second may end up in askingApps.
    tunnelOwners.owners = {
        TunnelOwners::Owner{1, std::nullopt, "OWN", std::nullopt, "/usr/bin/own", std::nullopt},
        TunnelOwners::Owner{2, "com.owner", "TEAM", std::nullopt, std::nullopt, std::nullopt},
        TunnelOwners::Owner{3, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    ownTeam = "OWN";
    proxyWatch.answer = {"com.client", "unseen", "com.proxy", true};
    // Drops what the setup steps noted, so the check at the end covers the calls of the report
    // alone.
    calls.clear();

    const auto report = state().report();

    FilterState::Report expected;
    expected.mode = Policy::Mode::off;
    // The mode was set 50 s after the start and lasts 600 s: 50 + 600 = 650.
    expected.revertAt = started.adding(650);
    expected.listEntries = 2;
    expected.route = "tun0";
    expected.tunnelUp = true;
    expected.counts = {{"listed", 2}, {"blocked", 1}};
    expected.recent = {event("a.example", true, 1)};
    expected.startedAt = started;
    expected.armed = true;
    expected.lookupsPast = true;
    expected.programsSearched = true;
    expected.blockedToday = 0;
    expected.proposedApps = {"com.early", "com.owner", "com.late"};
    expected.connectingApps = {"com.early", "com.late"};
    expected.filtering = true;
    // Newest first: new.example was noted one second after old.example.
    expected.ownLookups = {"new.example", "old.example"};
    expected.closedUnseen = {"closed.example"};
    expected.rulesFailed = true;
    expected.askingApps = {"com.owner"};
    expected.signInBlocked = true;
    expected.proxyClient = "com.client";
    expected.proxyUnchecked = "unseen";
    expected.proxyOwner = "com.proxy";
    expected.proxyElsewhere = true;
    expected.chosen = true;
    EXPECT_EQ(report, expected);

    ASSERT_EQ(tunnelOwners.refreshes.size(), 2u);  // once by the VPN check, once for the names
    EXPECT_EQ(tunnelOwners.refreshes[1].process, std::nullopt);
    EXPECT_EQ(tunnelOwners.refreshes[1].maxAge, 300);
    EXPECT_EQ(proxyWatch.asked.back(), std::make_pair(time.clock().now(), false));
    // The check for a native VPN reads the route itself, hence the second "route" before the VPN
    // is asked for.
    EXPECT_EQ(calls, (Calls{"route", "route", "primaryNativeVPN"}));
}

TEST_F(CountsAndReportTest, WithoutADefaultRouteNothingIsCheckedAndLookupsAreNotPast) {
    // Three lookups would be enough with a tunnel; without a route they must not count.
    for (int index = 0; index < 3; ++index) noteLookupPast();
    const auto report = state().report();
    EXPECT_EQ(report.route, std::nullopt);
    EXPECT_FALSE(report.tunnelUp);
    EXPECT_FALSE(report.lookupsPast);
    EXPECT_EQ(calls, (Calls{"route"}));
}

// With the first lookup at 0 s, the others fall at 59 and 109 s. At 119 s all three are inside two
// minutes; at 120.5 s the first has left and two remain.
TEST_F(CountsAndReportTest, LookupsPastNeedThreeWithinTwoMinutesThroughATunnel) {
    route = "wg0";
    noteLookupPast();
    time.advance(59);
    noteLookupPast();
    time.advance(50);
    noteLookupPast();
    time.advance(10);
    EXPECT_TRUE(state().report().lookupsPast);
    time.advance(1.5);
    EXPECT_FALSE(state().report().lookupsPast);

    // These two at 120.5 s join the ones from 59 and 109 s, which makes four and turns the answer
    // true again.
    noteLookupPast();
    noteLookupPast();
    EXPECT_TRUE(state().report().lookupsPast);
    // eth0 is in the fixture's realNetworks, so the same lookups no longer go through a tunnel.
    // Going back to wg0 afterwards leaves checkLookups as the one reason for the last false.
    route = "eth0";
    EXPECT_FALSE(state().report().lookupsPast);
    route = "wg0";
    FilterConfig free;
    free.checkLookups = false;
    state().apply(free);
    EXPECT_FALSE(state().report().lookupsPast);
}

TEST_F(CountsAndReportTest, NotesOlderThanTenMinutesAreNotReported) {
    state().noteHiddenBlocked("a.example");
    state().noteClosedUnseen("b.example");
    // A note without a name adds no entry, as the list of exactly one name shows.
    state().noteHiddenBlocked(std::nullopt);
    // The limit is inclusive: at 600 s the note is still reported, at 601 s it is gone.
    time.advance(600);
    EXPECT_EQ(state().report().ownLookups, std::vector<std::string>{"a.example"});
    time.advance(1);
    EXPECT_TRUE(state().report().ownLookups.empty());
    EXPECT_TRUE(state().report().closedUnseen.empty());
}

TEST_F(CountsAndReportTest, AnAllowListWithoutAnAllowedProgramIsNotArmed) {
    FilterConfig config;
    config.listMode = Policy::ListMode::allowlist;
    config.listText = "a.example";
    config.blockText = "b.example\nc.example";
    state().apply(config);
    const auto report = state().report();
    // One entry from listText; the two names in blockText do not count in allow-list mode.
    EXPECT_EQ(report.listEntries, 1);
    EXPECT_FALSE(report.armed);
    EXPECT_FALSE(report.chosen);
}

TEST_F(CountsAndReportTest, SandboxedStateAsksNoTunnelOwners) {
    // Has to precede state(), which copies the flag into the environment it builds with.
    sandboxed = true;
    StateFolder::makeFolder(folder);
    ASSERT_TRUE(platform::writeFileAtomically(folder / "memory.json", R"({"proposedClients": {"com.owner": 1}})"));
    tunnelOwners.owners = {TunnelOwners::Owner{2, "com.owner", std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
    route = "tun0";
    const auto report = state().report();
    EXPECT_TRUE(report.askingApps.empty());
    EXPECT_TRUE(tunnelOwners.refreshes.empty());
    // The second value is the sandboxed flag, which the state must hand on to the proxy watch.
    EXPECT_TRUE(proxyWatch.asked.back().second);
}

TEST_F(CountsAndReportTest, TheSystemsOwnVPNIsLookedAtOncePerRouteInThirtySeconds) {
    route = "utun3";
    nativeVPN = std::make_pair(std::string("system:ABC"), std::string("Office"));
    state().checkNativeVPN();
    EXPECT_TRUE(logs.contains("the system's own VPN Office is a secure connection"));
    EXPECT_TRUE(state().report().chosen);
    time.advance(10);
    // Clears the calls so that the ten-second-old answer shows: the route is read again, but the
    // VPN is not asked for.
    calls.clear();
    state().checkNativeVPN();
    EXPECT_EQ(calls, (Calls{"route"}));
    // A new route voids the remembered answer at once, although the thirty seconds are not over.
    // The expected list still begins with the "route" of the check before.
    route = "utun4";
    state().checkNativeVPN();
    EXPECT_EQ(calls, (Calls{"route", "route", "primaryNativeVPN"}));
}

}  // namespace
}  // namespace fenwarden::testing

namespace fenwarden::testing {
namespace {

class BlockLogInStateTest : public FilterStateTest {
protected:
    FilterEvent blocked(const std::string& host, platform::Date at) {
        return FilterEvent(at, host, std::nullopt, "443", "com.example.app", true, 1, std::nullopt, "blocklist");
    }
};

// Sixty events are written one second apart, h0 at 60 s before now up to h59 at 1 s before. The
// last fifty begin at h10, whose date is 10 - 60 = -50.
TEST_F(BlockLogInStateTest, TheStateStartsWithTheLastFiftyEventsOfTheBlockLog) {
    const platform::Date now = time.clock().now();
    std::string lines;
    for (int index = 0; index < 60; ++index) {
        const auto host = numbered("h", index).append(".example");
        lines.append(nlohmann::json(blocked(host, now.adding(index - 60))).dump()).append("\n");
    }
    // The log must be on disk before state() is called, because the state takes its first events
    // from it when it is made.
    StateFolder::makeFolder(folder / "log");
    ASSERT_TRUE(platform::writeFileAtomically(folder / "log" / (BlockLog::dayName(now) + ".jsonl"), lines));
    const auto recent = state().report().recent;
    ASSERT_EQ(recent.size(), 50u);
    EXPECT_EQ(recent.front(), blocked("h10.example", now.adding(-50)));
    EXPECT_EQ(recent.back(), blocked("h59.example", now.adding(-1)));
}

TEST_F(BlockLogInStateTest, TheReportCountsTodaysBlocksAndClearingEmptiesTheLog) {
    // Called for its effect: blockLog is null until the state is made.
    state();
    blockLog->append(blocked("a.example", time.clock().now()));
    blockLog->append(blocked("b.example", time.clock().now()));
    EXPECT_EQ(state().report().blockedToday, 2);
    state().clearEvents();
    EXPECT_EQ(state().report().blockedToday, 0);
    EXPECT_TRUE(blockLog->records(10).empty());
}

}  // namespace
}  // namespace fenwarden::testing
