/*
 * Follows the bridge's notices from a reported filter status to the notification centre: the state
 * notice, problem notices, proposed programs and shared sites. NoticesWorld starts the bridge with
 * notifications on, and report() sets the controller's status, then updates the notices and lets
 * the clock settle. The tests compare what was ever posted with what is still shown, and read the
 * lists of things already told from the user defaults. Those stored lists keep a notice from being
 * repeated, so several tests report the same status twice.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fenwarden/Bridge/BridgeFixture.h"

namespace fenwarden::testing {
namespace {

using Ids = std::vector<std::string>;

// The status without a fault: reporting it withdraws a state notice. The other statuses here start
// from it and change one thing.
FilterStatus enforcing() {
    FilterStatus status;
    status.mode = Policy::Mode::enforce;
    status.tunnelUp = true;
    status.armed = true;
    status.chosen = true;
    status.filtering = true;
    return status;
}

// A started bridge with notifications on, over a filter that is ready.
class NoticesWorld : public BridgeWorld {
public:
    explicit NoticesWorld(bool setupDone = true) {
        // Set before start(), so the bridge runs with notifications on from its first turn.
        userDefaults.set("notifications", true);
        if (setupDone) userDefaults.set("setupDone", true);
        bridge->start();
        time.settle();
        controller->setup = FilterController::Setup::ready();
        time.settle();
    }

    // The filter reports `status`, and the notices follow as on every change.
    void report(const std::optional<FilterStatus>& status) {
        // The status has to be in place before refresh(), which takes no status and leaves the
        // bridge to look at the controller.
        controller->status = status;
        refresh();
    }
    void refresh() {
        bridge->updateStateNotice();
        bridge->updateProblemNotices();
        time.settle();
    }

    // The history of accepted posts, oldest first. A withdrawn notice stays in it, so its size
    // shows whether anything was posted again.
    Ids postedIds() const {
        Ids ids;
        for (const auto& request : notifications.posted) ids.push_back(request.identifier);
        return ids;
    }
    // What is still on screen, sorted so that comparisons don't depend on the order the centre
    // keeps.
    Ids shownIds() const {
        auto ids = notifications.deliveredIdentifiers();
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    std::vector<std::string> stored(const char* key) const {
        // A key that can't be read as a list of texts gives an empty list, so "nothing told yet"
        // needs no case of its own.
        return platform::defaults::readTextArray(userDefaults.persisted(), key).value_or(std::vector<std::string>{});
    }
    // An installed program of the secure connection: a file that exists.
    std::string program(const std::string& name) {
        const auto file = scratch.path() / name;
        platform::writeFileAtomically(file, std::string_view("x"));
        return file.string();
    }
};

FilterStatus unchosen() {
    auto status = enforcing();
    // Clearing this one field is enough for the state notice.
    status.armed = false;
    return status;
}

TEST(StatusNoticesTest, TheStateNoticeWaitsForSetupWhileProblemNoticesDoNot) {
    NoticesWorld world(/*setupDone=*/false);
    auto status = unchosen();
    status.elsewhere = true;
    world.report(status);
    EXPECT_EQ(world.postedIds(), Ids{"elsewhere"}) << "a fault, but setup is not done";

    world.userDefaults.set("setupDone", true);
    // The status is unchanged; only the finished setup lets the state notice through. The notice
    // for "elsewhere" is not posted a second time.
    world.refresh();
    EXPECT_EQ(world.postedIds(), (Ids{"elsewhere", "state"}));
    EXPECT_EQ(world.notifications.posted.back().title, "No secure connection chosen");
    EXPECT_EQ(world.notifications.posted.back().body, "The white list doesn't work without it");
    EXPECT_EQ(world.notifications.posted.back().category, std::nullopt);

    world.userDefaults.set("setupDone", false);
    world.refresh();
    EXPECT_EQ(world.shownIds(), Ids{"elsewhere"}) << "withdrawn while setup is not done";
    EXPECT_EQ(world.postedIds().size(), 2u);
}

TEST(StatusNoticesTest, ADroppedSecureConnectionLeavesTheStateNoticeToTheOutageNotice) {
    NoticesWorld world;
    world.report(unchosen());
    ASSERT_EQ(world.shownIds(), Ids{"state"});
    auto dropped = enforcing();
    // Still armed, but the tunnel is down. That is the outage notice's matter, so the earlier
    // state notice is neither updated nor posted again: one post in all.
    dropped.tunnelUp = false;
    world.report(dropped);
    EXPECT_EQ(world.shownIds(), Ids{"state"}) << "neither withdrawn nor replaced";
    EXPECT_EQ(world.postedIds().size(), 1u);
    world.report(enforcing());
    EXPECT_TRUE(world.shownIds().empty()) << "no fault: withdrawn";
}

TEST(StatusNoticesTest, WithoutAStatusProblemNoticesStayUntilTheFilterStopsAnswering) {
    NoticesWorld world;
    auto status = enforcing();
    status.elsewhere = true;
    world.report(status);
    ASSERT_EQ(world.shownIds(), Ids{"elsewhere"});
    // A missing status alone proves nothing about the problem, so its notice must not vanish and
    // come back between two answers.
    world.report(std::nullopt);
    EXPECT_EQ(world.shownIds(), Ids{"elsewhere"}) << "ready and answering: the next status decides";
    world.controller->unresponsive = true;
    world.refresh();
    EXPECT_EQ(world.shownIds(), Ids{"state"}) << "the problem notice goes; the filter's silence is told instead";
}

TEST(StatusNoticesTest, AnExpiringProblemIsLookedAtAgainWhenItExpires) {
    NoticesWorld world;
    Site site;
    site.host = "a.example";
    world.bridge->model.sites = {site};
    auto status = enforcing();
    // Dated one second back, so the event is recent and its problem is current when the status is
    // reported.
    FilterEvent event(platform::now().adding(-1), "a.example", std::nullopt, "443", "app", true, 1, std::nullopt,
                      "allowlist");
    event.site = "a.example";
    event.siteState = "unmeasurable";
    status.recent = {event};
    world.report(status);
    ASSERT_EQ(world.shownIds(), Ids{"site-closed-a.example any:"});
    // Taken after the report, so that only changes caused by the passing of time are counted
    // below.
    const int changes = world.stateChanges;
    world.time.advance(59.9);
    EXPECT_EQ(world.stateChanges, changes) << "60 seconds";
    // 59.9 and 0.2 make 60.1 seconds, just past the minute, and bring exactly one state change.
    world.time.advance(0.2);
    EXPECT_EQ(world.stateChanges, changes + 1);
    EXPECT_EQ(world.shownIds(), Ids{"site-closed-a.example any:"}) << "told once, never withdrawn by the board";

    world.refresh();
    // Twice the minute, so a timer armed again by the refresh would show up as another change.
    world.time.advance(120);
    EXPECT_EQ(world.stateChanges, changes + 1) << "the problem is gone; no timer is armed";
}

TEST(StatusNoticesTest, AProgramIsProposedDuringSetupOnlyWhileItConnects) {
    NoticesWorld world(/*setupDone=*/false);
    world.bridge->secureConnectionAppsKnown = true;
    const auto proposed = world.program("proposed-vpn");
    const auto connecting = world.program("connecting-vpn");
    auto status = enforcing();
    // Proposed but not connecting: during setup this has to wait.
    status.proposedApps = Ids{proposed};
    world.report(status);
    EXPECT_TRUE(world.postedIds().empty());

    // A connecting program is told even though setup isn't done. The one that is only proposed
    // still waits.
    status.connectingApps = Ids{connecting};
    world.report(status);
    ASSERT_EQ(world.postedIds(), Ids{"program-" + connecting});
    const auto& request = world.notifications.posted.back();
    EXPECT_EQ(request.category, "program");
    // The program's path travels in the notice as well as in its identifier.
    EXPECT_EQ(request.userInfo, (std::map<std::string, std::string>{{"program", connecting}}));
    EXPECT_EQ(request.body, "Has the signs of a program of the secure connection. Allow direct connections to its servers?");
    ASSERT_TRUE(request.attachment);
    // The attachment is a real file in the runtime folder and must still exist once the notice is
    // posted.
    EXPECT_EQ(request.attachment->parent_path(), world.folders.applicationRuntimeFolder());
    EXPECT_TRUE(std::filesystem::exists(*request.attachment));
    EXPECT_EQ(world.stored("proposalsTold"), Ids{connecting});

    world.report(status);
    EXPECT_EQ(world.postedIds().size(), 1u) << "told once";

    world.userDefaults.set("setupDone", true);
    status.connectingApps.reset();
    // Called directly, without report(), so the state and problem notices are not updated in this
    // step.
    world.bridge->noteProposedPrograms(status);
    world.time.settle();
    EXPECT_EQ(world.postedIds().back(), "program-" + proposed);
    // The stored list is cut down to programs the status still names: the connecting one drops out
    // as the proposed one is added.
    EXPECT_EQ(world.stored("proposalsTold"), (Ids{proposed})) << "the connecting one is gone from the status";
}

TEST(StatusNoticesTest, AGoneProgramIsForgottenAndProposedAgainWhenItComesBack) {
    NoticesWorld world;
    world.bridge->secureConnectionAppsKnown = true;
    const auto vpn = world.program("vpn");
    auto status = enforcing();
    status.proposedApps = Ids{vpn};
    world.report(status);
    ASSERT_EQ(world.shownIds(), Ids{"program-" + vpn});

    // The program is no longer in the list, so it is removed from the told ones and its notice is
    // withdrawn.
    status.proposedApps = Ids{};
    world.report(status);
    EXPECT_TRUE(world.stored("proposalsTold").empty());
    EXPECT_TRUE(world.shownIds().empty());

    status.proposedApps = Ids{vpn};
    world.report(status);
    // The same identifier twice: forgetting the program is what allows the second post.
    EXPECT_EQ(world.postedIds(), (Ids{"program-" + vpn, "program-" + vpn}));

    // A refused post is tried again at the next status.
    world.notifications.refuses = true;
    // Taking the program out and putting it back makes it new again. Without this step it would
    // count as told and the refusal would never be met.
    status.proposedApps = Ids{};
    world.report(status);
    status.proposedApps = Ids{vpn};
    world.report(status);
    // Only an accepted post is stored. Storing a refused one would keep the program from ever
    // being proposed while it stays in the status.
    EXPECT_TRUE(world.stored("proposalsTold").empty());
    world.notifications.refuses = false;
    // The very same status is enough for the second try, now that the centre accepts.
    world.report(status);
    EXPECT_EQ(world.stored("proposalsTold"), Ids{vpn});
}

// Each site is paired with the same listed host, in the order given. The list is created even for
// no sites, so it would be present but empty.
FilterStatus sharing(const Ids& sites) {
    auto status = enforcing();
    SplitRoutesReport report;
    report.shared.emplace();
    for (const auto& site : sites) report.shared->push_back({site, "listed.example"});
    status.splitRoutes = report;
    return status;
}

TEST(StatusNoticesTest, SharedSitesAreToldThreeAtATimeOldestFirst) {
    NoticesWorld world;
    world.settings->setSplitRoutes(true);
    world.time.settle();
    // Newest first, as the daemon reports them.
    const auto status = sharing({"e.example", "d.example", "c.example", "b.example", "a.example", "a.example"});
    world.bridge->tellSharedAddresses(status);
    world.time.settle();
    // Read from the back without the repeat, the sites are a, b, c, d, e; the first three are told
    // now.
    EXPECT_EQ(world.postedIds(), (Ids{"shared-a.example", "shared-b.example", "shared-c.example"}));
    const auto& request = world.notifications.posted.front();
    EXPECT_EQ(request.title, "a.example opened over a direct connection");
    EXPECT_EQ(request.body, "The site is hosted at the same address as listed.example from the white list.");
    EXPECT_EQ(request.category, "shared");
    EXPECT_EQ(request.userInfo, (std::map<std::string, std::string>{{"site", "a.example"}}));

    // The same status again brings the remaining two, d and e, which makes five posts. A third
    // time there is nothing left to tell.
    world.bridge->tellSharedAddresses(status);
    world.time.settle();
    EXPECT_EQ(world.postedIds().size(), 5u);
    EXPECT_EQ(world.stored("sharedTold"), (Ids{"a.example", "b.example", "c.example", "d.example", "e.example"}));
    world.bridge->tellSharedAddresses(status);
    EXPECT_EQ(world.postedIds().size(), 5u) << "all told";

    // Turning the switch off withdraws the notices already shown and also stops new ones, so
    // f.example leaves the count at five.
    world.settings->setSplitRoutes(false);
    world.time.settle();
    EXPECT_TRUE(world.shownIds().empty()) << "the switch turned off takes them away";
    world.bridge->tellSharedAddresses(sharing({"f.example"}));
    EXPECT_EQ(world.postedIds().size(), 5u) << "nor are new ones told";
}

TEST(StatusNoticesTest, OnlyTheLast500ToldSitesAreRemembered) {
    NoticesWorld world;
    world.settings->setSplitRoutes(true);
    Ids told;
    // Fills the memory exactly, from site0 as the oldest to site499 as the newest.
    for (int i = 0; i < 500; ++i) told.push_back("site" + std::to_string(i) + ".example");
    world.userDefaults.set("sharedTold", platform::DefaultsValue::Array(told.begin(), told.end()));
    world.time.settle();

    // site0 is already told, so only new.example is posted. It is the 501st entry and pushes out
    // site0, which leaves site1 at the front.
    world.bridge->tellSharedAddresses(sharing({"site0.example", "new.example"}));
    world.time.settle();
    EXPECT_EQ(world.postedIds(), Ids{"shared-new.example"});
    const auto remembered = world.stored("sharedTold");
    ASSERT_EQ(remembered.size(), 500u);
    EXPECT_EQ(remembered.front(), "site1.example");
    EXPECT_EQ(remembered.back(), "new.example");

    // Having been forgotten, site0 is told once more: that is the price of keeping the list short.
    world.bridge->tellSharedAddresses(sharing({"site0.example"}));
    world.time.settle();
    EXPECT_EQ(world.postedIds().back(), "shared-site0.example") << "the 501st pushed it out";
}

TEST(StatusNoticesTest, AtStartOnlyTheNoticesThatOutliveARunStay) {
    BridgeWorld world;
    world.userDefaults.set("notifications", true);
    // Notices left on screen by an earlier run, put there before the bridge starts.
    world.notifications.shown = {{"state"}, {"elsewhere"}, {"site-closed-a.example any:"}, {"tamsel"},
                                 {"ip-1"},  {"outage"},    {"program-/usr/bin/vpn"},      {"shared-a.example"}};
    world.bridge->start();
    world.time.settle();
    auto shown = world.notifications.deliveredIdentifiers();
    std::sort(shown.begin(), shown.end());
    // Outage, program and shared-site notices stay. The others describe a state that this run has
    // to establish for itself.
    EXPECT_EQ(shown, (Ids{"outage", "program-/usr/bin/vpn", "shared-a.example"}));
    // The outage notice found on screen counts as told, so the bridge knows of it although this
    // run didn't post it.
    EXPECT_TRUE(world.bridge->outage.told);
}

TEST(StatusNoticesTest, AddingASharedSiteListsItOnlyInWhiteListMode) {
    NoticesWorld world;
    // The notice carries the host as it was given, while the list entry is in lower case without
    // the final dot. The withdrawal therefore has to use the original spelling.
    world.notifications.shown = {{"shared-Shop.Example.com."}};
    world.bridge->addSharedSiteToList("Shop.Example.com.");
    world.time.settle();
    EXPECT_EQ(world.settings->entries(false), Ids{"shop.example.com"});
    EXPECT_TRUE(world.notifications.shown.empty());

    // In this mode the host is not listed, and its notice stays up because nothing was done about
    // it.
    world.settings->switchListMode(Policy::ListMode::blocklist);
    world.notifications.shown = {{"shared-b.example"}};
    world.bridge->addSharedSiteToList("b.example");
    world.time.settle();
    EXPECT_TRUE(world.settings->entries(false).empty());
    EXPECT_EQ(world.notifications.deliveredIdentifiers(), Ids{"shared-b.example"});
}

}  // namespace
}  // namespace fenwarden::testing
