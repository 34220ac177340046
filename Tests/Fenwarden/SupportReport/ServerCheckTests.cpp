/*
 * Checks the decision whether the filter itself is what keeps the application from its own server.
 * One table starts from a check that answers true and changes it row by row, which pins both the
 * answers and the order of the steps. A second table covers the search for a recent block among
 * the filter's events. The last test goes through a started bridge, to see that it fills in the
 * identifier, the status and the settings.
 */
#include "Fenwarden/SupportReport/ServerCheck.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "Fenwarden/Bridge/BridgeFixture.h"

namespace fenwarden {
namespace {

using platform::Date;

constexpr const char* ownApp = "tech.tavrin.fenwarden";
constexpr const char* server = "fenwarden.example";
// A fixed present, so that ages are exact: event(60) lies at 799999940 and event(-30) at
// 800000030, which is in the future.
const Date now{800000000};

// By default this is a blocked connection of the application to its server, one that counts; a
// test changes only the argument it is about.
FilterEvent event(double age, std::optional<std::string> host = std::string(server),
                  std::optional<std::string> app = std::string(ownApp), bool blocked = true) {
    return FilterEvent(now.adding(-age), std::move(host), std::nullopt, "443", std::move(app), blocked, 1, std::nullopt,
                       std::nullopt);
}

// A white list of the listed text, or of a subscription's.
FilterConfig whiteList(std::string listText, std::string linkListText = {}) {
    // The two texts are separate sources of one list, so a test can place the server in either and
    // leave the other empty.
    FilterConfig config;
    config.listMode = Policy::ListMode::allowlist;
    config.listText = std::move(listText);
    config.linkListText = std::move(linkListText);
    return config;
}

FilterStatus enforcing() {
    FilterStatus status;
    status.mode = Policy::Mode::enforce;
    return status;
}

// White-list mode, the secure connection down, a network path and the
// server missing from the list: the check answers true at its last step.
ServerCheck blockingCheck() {
    return ServerCheck{
        .status = enforcing(),
        .allowServer = false,
        .listMode = Policy::ListMode::allowlist,
        .pathSatisfied = true,
        .app = ownApp,
        .serverHost = server,
        .now = now,
        .config = [] { return whiteList("other.example"); },
    };
}

// The number in a label is the step that decides. Where an earlier step answers, the later ones
// must not matter, and `asksTheList` says whether the list was read at all: only the last step may
// do that.
TEST(ServerCheckTest, TheTenSteps) {
    const auto recentBlock = [](ServerCheck& check) { check.status->recent = {event(5)}; };
    struct Row {
        const char* label;
        std::function<void(ServerCheck&)> change;
        bool blocked;
        bool asksTheList = false;
    } rows[] = {
        {"1: no status yet", [&](ServerCheck& check) { check.status.reset(); }, false},
        {"2: observing, even with a recent block",
         [&](ServerCheck& check) { recentBlock(check); check.status->mode = Policy::Mode::observe; }, false},
        {"2: off", [](ServerCheck& check) { check.status->mode = Policy::Mode::off; }, false},
        {"3: not armed", [](ServerCheck& check) { check.status->armed = false; }, false},
        {"3: armed", [](ServerCheck& check) { check.status->armed = true; }, true, true},
        {"4: yielded to the sibling edition", [](ServerCheck& check) { check.status->yieldedToTamsel = true; }, false},
        {"5: server allowed, even with a recent block",
         [&](ServerCheck& check) { recentBlock(check); check.allowServer = true; }, false},
        {"6: a recent block in black-list mode, tunnel up, without a path",
         [&](ServerCheck& check) {
             // Steps 7, 8 and 9 would each answer false with these values, so a true answer shows
             // that the recent block is looked at before them.
             recentBlock(check);
             check.listMode = Policy::ListMode::blocklist;
             check.status->tunnelUp = true;
             check.pathSatisfied = false;
         }, true},
        {"7: no network path", [](ServerCheck& check) { check.pathSatisfied = false; }, false},
        {"8: secure connection up", [](ServerCheck& check) { check.status->tunnelUp = true; }, false},
        {"9: black-list mode", [](ServerCheck& check) { check.listMode = Policy::ListMode::blocklist; }, false},
        {"10: server not on the white list", [](ServerCheck&) {}, true, true},
        {"10: server on the white list",
         [](ServerCheck& check) {
             check.config = [] { return whiteList("fenwarden.example"); };
         }, false, true},
        {"10: server's domain from a subscription",
         [](ServerCheck& check) {
             // The list holds only the parent domain, so the host is found through its domain and
             // not as an equal name.
             check.serverHost = "www.fenwarden.example";
             check.config = [] { return whiteList("", "fenwarden.example"); };
         }, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        ServerCheck check = blockingCheck();
        row.change(check);
        bool asked = false;
        // The original function is copied before it is replaced; calling check.config from inside
        // the wrapper would make it call itself without end.
        const auto config = check.config;
        check.config = [&] {
            asked = true;
            return config();
        };
        EXPECT_EQ(check.blocked(), row.blocked);
        EXPECT_EQ(asked, row.asksTheList);
    }
}

// The window is 60 seconds and includes its edge: an event of 60 seconds counts, one of 61 does
// not. Hosts match by whole labels and without regard to case, so "xfenwarden.example" is another
// site.
TEST(ServerCheckTest, OwnSiteBlockedRecently) {
    struct Row {
        const char* label;
        FilterEvent event;
        bool counts;
    } rows[] = {
        {"60 seconds old", event(60), true},
        {"61 seconds old", event(61), false},
        {"in the future", event(-30), true},
        {"to a subdomain", event(1, "api.fenwarden.example"), true},
        {"to a name that only ends alike", event(1, "xfenwarden.example"), false},
        {"to a parent", event(1, "example"), false},
        {"in upper case", event(1, "API.FenWarden.Example"), true},
        {"without a host", event(1, std::nullopt), false},
        {"of another program", event(1, server, "org.example.Browser"), false},
        {"of a program without name", event(1, server, std::nullopt), false},
        {"not blocked", event(1, server, ownApp, false), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // An event for another host comes first, so the search has to go on past one that does not
        // match.
        EXPECT_EQ(ownSiteBlockedRecently({event(1, "other.example"), row.event}, ownApp, now, server), row.counts);
    }
    EXPECT_FALSE(ownSiteBlockedRecently({}, ownApp, now, server));
    // A copy the daemon names by its path has no identifier to look for.
    EXPECT_FALSE(ownSiteBlockedRecently({event(1)}, std::nullopt, now, server));
}

// The bridge asks with its own identifier, the latest status and the settings.
TEST(ServerCheckTest, TheBridgeAsksWithItsIdentifier) {
    for (const bool named : {true, false}) {
        testing::BridgeWorld world(named ? std::optional<std::string>(ownApp) : std::nullopt);
        world.bridge->start();
        world.settings->setAllowServer(false);
        // In black-list mode the check can only come out true through a recent block, so the
        // answer depends on the identifier alone.
        world.settings->listMode = Policy::ListMode::blocklist;
        FilterStatus status = enforcing();
        // The bridge measures against the current clock, so the event takes its time from there
        // and not from the fixed `now`.
        status.recent = {FilterEvent(platform::Clock::current().now(), "FENWARDEN.example", std::nullopt, "443", ownApp,
                                     true, 1, std::nullopt, std::nullopt)};
        world.controller->status = status;
        // Asked through the callback the updater received from the bridge, so the wiring is tested
        // along with the answer.
        EXPECT_EQ(world.updates.callbacks.serverBlocked(), named);
        world.time.settle();
    }
}

}  // namespace
}  // namespace fenwarden
