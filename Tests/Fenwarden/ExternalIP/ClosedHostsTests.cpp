/*
 * Feeds made-up block events through the functions that pick out the hosts an app was denied and
 * decide whether they close a site. Two tests call these functions directly with events and host
 * sets built in place. The last one goes through a connected controller to a fake daemon and
 * gathers each delivered set in `heard`, so its steps build on one another and their order
 * matters.
 */
#include "Fenwarden/ExternalIP/ClosedHosts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Fenwarden/ControlClient/ConnectedFixture.h"

using fenwarden::FilterEvent;
using Hosts = std::set<std::string>;

namespace {

const platform::Date start{800000000};
const std::string own = "tech.tavrin.fenwarden";

// `at` counts seconds from `start`, so a negative value puts the event before it.
FilterEvent event(double at, std::optional<std::string> host, std::optional<std::string> app, bool blocked = true) {
    return FilterEvent(start.adding(at), std::move(host), "192.0.2.1", "443", std::move(app), blocked, 1,
                       std::nullopt, std::nullopt);
}

}  // namespace

TEST(ClosedHostsTest, ClosedHostsAreTheAppsOwnRecentBlocks) {
    // The event at -0.5 still counts and the one at -2 does not, so the cut-off leaves a little
    // slack before `start`. Another app's event, one that was let through and one without a host
    // drop out as well.
    std::vector<FilterEvent> log{
        event(-0.5, "early.example", own), event(-2, "old.example", own), event(3, "other.example", "firefox"),
        event(3, "seen.example", own, false), event(4, std::nullopt, own), event(5, "www.bank.example", own),
        event(1, "anonymous.example", std::nullopt),
    };
    EXPECT_EQ(fenwarden::closedHosts(log, own, start), (Hosts{"early.example", "www.bank.example"}));
    // Asking without an identifier selects the events that carry none, not the events of all apps.
    EXPECT_EQ(fenwarden::closedHosts(log, std::nullopt, start), (Hosts{"anonymous.example"}));
    EXPECT_TRUE(fenwarden::closedHosts({}, own, start).empty());
}

TEST(ClosedHostsTest, ABlockClosesTheSiteOrASubdomain) {
    struct Row {
        Hosts blocked;
        const char* site;
        bool closes;
    };
    // The match respects label borders: "xhost.example" ends in the site's name but has no dot
    // before it. A blocked parent such as "example" does not close the site either.
    const Row rows[] = {
        {{"host.example"}, "host.example", true},
        {{"a.b.host.example"}, "host.example", true},
        {{"xhost.example"}, "host.example", false},
        {{"host.example.org"}, "host.example", false},
        {{"example"}, "host.example", false},
        {{".host.example"}, "host.example", true},
        {{}, "host.example", false},
        {{"other.example", "www.host.example"}, "host.example", true},
    };
    for (const Row& row : rows) EXPECT_EQ(fenwarden::closesSite(row.blocked, row.site), row.closes) << row.site;
}

TEST(ClosedHostsTest, AskedOfTheDaemonsBlockLog) {
    fenwarden::testing::ConnectedWorld world;
    std::vector<std::set<std::string>> heard;
    auto ask = [&] {
        fenwarden::askClosedHosts(*world.controller, own, start, [&](Hosts hosts) { heard.push_back(hosts); });
    };
    std::vector<FilterEvent> log(400, event(-5, "old.example", own));
    // Index 0 lies within the 300 events asked for and index 350 beyond them. Both are recent
    // blocks of the app, so the limit alone keeps the second out.
    log[0] = event(1, "www.bank.example", own);
    log[350] = event(2, "beyond.example", own);
    std::string text = nlohmann::json(log).dump();
    world.daemon.script("blockLogWithLimit:reply:", {platform::Bytes(text.begin(), text.end())});
    ask();
    ASSERT_TRUE(world.time.settleUntil([&] { return heard.size() == 1; }));
    EXPECT_EQ(heard[0], Hosts{"www.bank.example"}) << "no more than the 300 events asked for are read";
    EXPECT_EQ(world.daemon.calls().back().second, platform::XPCValues{int64_t(300)});

    // An unfinished JSON object must yield an empty set, not a missing answer.
    world.daemon.script("blockLogWithLimit:reply:", {platform::Bytes{'{'}});
    ask();
    world.daemon.setAnswering(false);
    ask();
    // The third request has to reach the daemon before the connections drop, so that the loss hits
    // a pending question.
    ASSERT_TRUE(world.daemon.waitForCalls(3));
    world.daemon.dropConnections();
    ASSERT_TRUE(world.time.settleUntil([&] { return heard.size() == 3; }));
    EXPECT_EQ(heard, (std::vector<Hosts>{{"www.bank.example"}, {}, {}}));

    // A daemon that keeps silent holds the answer no longer than the wait.
    ask();
    // The daemon is still set not to answer, so this fourth request can end by the time-out alone.
    ASSERT_TRUE(world.daemon.waitForCalls(4));
    world.time.advance(fenwarden::closedHostsWait - 0.5);
    EXPECT_EQ(heard.size(), 3u);
    world.time.advance(0.5);
    ASSERT_EQ(heard.size(), 4u);
    EXPECT_TRUE(heard[3].empty());
}
