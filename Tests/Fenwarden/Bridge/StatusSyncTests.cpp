/*
 * Checks how the bridge turns filter statuses, block events, program lists and settings into what
 * its model shows. Tests either assign a status to the controller and read the model afterwards,
 * or call one bridge method directly and compare its result. Those that assign a status call
 * start() first, since the bridge has to be running to react to it. Expected values mostly sit in
 * tables of rows; where a loop feeds its rows to one running bridge, a row's result depends on the
 * rows before it, so their order is part of the test.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "BridgeFixture.h"
#include "Fenwarden/Settings/SettingsFixture.h"
#include "Platform/Storage/Files.h"
#include "Support/TemporaryFolder.h"

namespace fenwarden::testing {
namespace {

using Reason = BlockRecord::Reason;
using State = SecureConnectionApp::State;

// Builds a blocked event at time 1000 with a host, an address and a count of 1; without an
// argument it names no program. Tests change single fields of it, so the defaults matter: the log
// total further down relies on the count of 1.
FilterEvent event(std::optional<std::string> app = std::nullopt, bool blocked = true) {
    return FilterEvent(platform::Date{1000}, "a.example", "198.51.100.1", "443", std::move(app), blocked, 1,
                       std::nullopt, std::nullopt);
}

FilterStatus statusWith(std::vector<FilterEvent> recent) {
    FilterStatus status;
    status.recent = std::move(recent);
    return status;
}

SecureConnectionApp program(std::string id, State state) {
    SecureConnectionApp made;
    made.id = std::move(id);
    made.state = state;
    return made;
}

// GoogleTest constructs the fixture anew for each test, so settings, stored defaults and recorded
// calls do not carry over from one test to the next.
class StatusSyncTest : public ::testing::Test {
protected:
    // Starts the bridge and waits until its first daemon call has arrived, so that tests counting
    // calls begin from a settled number. It returns void because ASSERT_TRUE leaves the function
    // with a plain return.
    void start() {
        world.bridge->start();
        ASSERT_TRUE(world.callsArrive(1));
    }

    BridgeWorld world;
};

// Pins the order in which the flags of an event decide its reason. Several rows set two flags at
// once to show which one wins: denied beats a site state, closed beats noRoom, noRoom and an unmet
// site beat bypassed, and bypassed beats excluded.
TEST_F(StatusSyncTest, AnEventBecomesABlockRecord) {
    // Hands out a fresh copy of the base event with one change applied, so no row sees the flags
    // of another.
    const auto with = [](auto change) {
        auto made = event("/usr/bin/curl");
        change(made);
        return made;
    };
    const struct {
        const char* name;
        FilterEvent event;
        Reason reason;
        // The site expected in the record. It stays when the event has a site state, even if the
        // reason is denied; a site without a state is dropped, as in the last row.
        std::optional<std::string> site;
    } rows[] = {
        {"plain", event("/usr/bin/curl"), Reason::noSecureConnection, std::nullopt},
        {"denied with a site state keeps the site",
         with([](FilterEvent& e) { e.denied = true; e.siteState = "notMet"; e.site = "s.example"; }), Reason::denied,
         "s.example"},
        {"closed", with([](FilterEvent& e) { e.closed = true; e.noRoom = true; }), Reason::closed, std::nullopt},
        {"no room", with([](FilterEvent& e) { e.noRoom = true; e.bypassed = true; }), Reason::noRoom, std::nullopt},
        {"site not met", with([](FilterEvent& e) { e.siteState = "notMet"; e.site = "s"; e.bypassed = true; }),
         Reason::siteNotMet, "s"},
        {"site unmeasurable", with([](FilterEvent& e) { e.siteState = "unmeasurable"; e.site = "s"; }),
         Reason::siteUnmeasurable, "s"},
        {"site, any other state", with([](FilterEvent& e) { e.siteState = "later"; e.site = "s"; }),
         Reason::siteUnverified, "s"},
        {"bypassed", with([](FilterEvent& e) { e.bypassed = true; e.excluded = true; }), Reason::bypassed,
         std::nullopt},
        {"excluded", with([](FilterEvent& e) { e.excluded = true; }), Reason::excluded, std::nullopt},
        {"flags present but false", with([](FilterEvent& e) { e.denied = false; e.closed = false; }),
         Reason::noSecureConnection, std::nullopt},
        {"no site reason drops the site", with([](FilterEvent& e) { e.site = "s"; e.siteInTurn = true; }),
         Reason::noSecureConnection, std::nullopt},
    };
    for (const auto& row : rows) {
        const auto record = world.bridge->blockRecord(row.event);
        EXPECT_EQ(record.reason, row.reason) << row.name;
        EXPECT_EQ(record.site, row.site) << row.name;
        EXPECT_EQ(record.appID, "/usr/bin/curl") << row.name;
        EXPECT_TRUE(record.appKnown) << row.name;
    }
}

// Covers the fallbacks of a record. The target is the host, then the address, then "?". The
// country is absent without an address and "unknown" for an address that cannot be placed.
TEST_F(StatusSyncTest, TargetCountryAppAndListModeOfARecord) {
    // With the settings in allowlist mode, the "blocklist" row proves that the mode text of the
    // event wins over them. A text that names no mode, such as "greylist", ends up as allowlist.
    world.settings->listMode = Policy::ListMode::allowlist;
    const auto with = [](auto change) {
        auto made = event();
        change(made);
        return made;
    };
    const struct {
        const char* name;
        FilterEvent event;
        std::string target;
        std::optional<std::string> country;
        Policy::ListMode mode;
    } rows[] = {
        {"no host, no address", with([](FilterEvent& e) { e.host.reset(); e.ip.reset(); }), "?", std::nullopt,
         Policy::ListMode::allowlist},
        {"address only, known", with([](FilterEvent& e) { e.host.reset(); e.ip = "192.0.2.7"; }), "192.0.2.7", "DE",
         Policy::ListMode::allowlist},
        {"unknown country", event(), "a.example", "unknown", Policy::ListMode::allowlist},
        {"black-list event", with([](FilterEvent& e) { e.listMode = "blocklist"; }), "a.example", "unknown",
         Policy::ListMode::blocklist},
        {"unknown mode text", with([](FilterEvent& e) { e.listMode = "greylist"; }), "a.example", "unknown",
         Policy::ListMode::allowlist},
    };
    for (const auto& row : rows) {
        const auto record = world.bridge->blockRecord(row.event);
        EXPECT_EQ(record.target, row.target) << row.name;
        EXPECT_EQ(record.country, row.country) << row.name;
        EXPECT_EQ(record.listMode, row.mode) << row.name;
        // None of these events names a program, so each record must carry the placeholder text and
        // say that the program is not known.
        EXPECT_FALSE(record.appKnown) << row.name;
        EXPECT_EQ(record.app, "Not identified") << row.name;
    }
}

// Four events go in and two blocks come out: the product's own event and the one with blocked set
// to false are left out. The remaining two arrive oldest first, at 1000 and 2000, and are shown
// the other way round.
TEST_F(StatusSyncTest, OwnAndUnblockedEventsStayOutOfBlocks) {
    start();
    auto older = event("/usr/bin/curl");
    auto newer = event("/usr/bin/wget");
    newer.time = platform::Date{2000};
    world.controller->status = statusWith({older, event("tech.tavrin.fenwarden"), event("/bin/x", false), newer});
    const auto& blocks = world.bridge->model.blocks.get();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].appID, "/usr/bin/wget") << "newest first";
    EXPECT_EQ(blocks[1].appID, "/usr/bin/curl");
    // The bridge remembers the time of the newest block, here 2000, and not that of the first
    // event in the status.
    EXPECT_EQ(world.bridge->lastLogged, platform::Date{2000});
}

TEST_F(StatusSyncTest, AStatusWithEveryOptionalAbsent) {
    start();
    // Both values are planted first, so the checks below fail if an absent field merely leaves the
    // old value standing instead of clearing it.
    world.bridge->model.proxyElsewhere = true;
    world.bridge->model.splitRoutesProblem = "old";
    world.controller->status = FilterStatus{};
    const auto& model = world.bridge->model;
    EXPECT_FALSE(model.searchingPrograms.get());
    EXPECT_FALSE(model.proxyElsewhere.get());
    EXPECT_FALSE(model.splitRoutesProblem.get());
    EXPECT_FALSE(model.sitesUnwatchable.get());
    EXPECT_FALSE(model.siteWatch.get());
    EXPECT_TRUE(model.blocks.get().empty());
    // A status that says nothing about the tunnel counts as one with the tunnel down.
    EXPECT_EQ(world.bridge->wasTunnelUp, false);
}

// The same reported problem must stay hidden while the split routes setting is off and appear when
// it is on.
TEST_F(StatusSyncTest, SplitRouteProblemsShowOnlyWithSplitRoutesOn) {
    start();
    FilterStatus status;
    status.splitRoutes = SplitRoutesReport{};
    status.splitRoutes->problem = "no route";
    for (const bool on : {false, true}) {
        world.settings->splitRoutes = on;
        // The second pass assigns the same status as the first. Going through nullopt makes that
        // assignment a real change of value, so the bridge looks at it again under the new
        // setting.
        world.controller->status = std::nullopt;
        world.controller->status = status;
        EXPECT_EQ(world.bridge->model.splitRoutesProblem.get(), on ? std::optional<std::string>("no route")
                                                                   : std::nullopt)
            << on;
    }
}

TEST_F(StatusSyncTest, OnlyAPresentFalseMeansSearchingForPrograms) {
    start();
    // Programs asked for again: for the first list of proposed programs, and
    // when the search ends (the model starts not searching).
    const struct {
        // Three states matter here: absent and true both mean that no search is running, and a
        // present false means that one is.
        std::optional<bool> searched;
        bool searching;
        // How many times this status alone makes the bridge ask for the programs. The first row
        // gives 2, for the two reasons above; the fourth gives 1, because the search that was
        // running has ended. A search that begins or goes on gives 0.
        size_t asked;
    } rows[] = {{std::nullopt, false, 2}, {false, true, 0}, {false, true, 0}, {true, false, 1}, {false, true, 0}};
    // The running total starts from the questions already asked during start(), so the rows count
    // only what comes after it.
    size_t asked = world.callsOf("secureConnectionAppsWithReply:");
    for (const auto& row : rows) {
        FilterStatus status;
        status.programsSearched = row.searched;
        status.startedAt = platform::Date{double(asked)};  // a different status each time
        world.controller->status = status;
        world.fence(asked + row.asked);  // the only calls are these questions
        // The extra 1 is the question that the fence itself asks. If one question came at start,
        // the total goes 1, then 4 after the first row (2 + 1), 5, 6, 8 after the fourth (1 + 1)
        // and 9.
        asked += 1 + row.asked;
        EXPECT_EQ(world.bridge->model.searchingPrograms.get(), row.searching);
        EXPECT_EQ(world.callsOf("secureConnectionAppsWithReply:"), asked);
    }
}

// The first status only sets the state to compare with, so it schedules nothing although the
// tunnel is up. After that a repeated state adds nothing, and each switch adds one check: up to
// down gives 1, down to up gives 2.
TEST_F(StatusSyncTest, OnlyALaterChangeOfTheTunnelSchedulesSiteChecks) {
    start();
    const struct {
        bool tunnelUp;
        // The total number of checks so far, not the number added by this row.
        size_t checks;
    } rows[] = {{true, 0}, {true, 0}, {false, 1}, {false, 1}, {true, 2}};
    for (const auto& row : rows) {
        FilterStatus status;
        status.tunnelUp = row.tunnelUp;
        world.controller->status = status;
        EXPECT_EQ(world.ipChecker.checks.size(), row.checks);
    }
    EXPECT_EQ(world.ipChecker.checks.back(), 3);
}

// When the status brings no count for today, the bridge fetches the block log and adds up today's
// events itself. The fixed clock decides which events are today's, so it is set before the status
// is assigned.
TEST_F(StatusSyncTest, WithoutATodayCountTheLogIsReloadedAndSummed) {
    start();
    world.time.clock().setNow(platform::Date::fromUnix(1'700'000'000));  // 2023-11-14 22:13 UTC
    const auto now = world.time.clock().now();
    auto today = event("/usr/bin/curl");
    today.time = now.adding(-3600);
    today.count = 4;
    // Events in the log count even with blocked set to false, unlike those in a status. This one
    // keeps the default count of 1 and supplies the second part of the sum.
    auto unblocked = event("/usr/bin/curl", false);
    unblocked.time = now.adding(-60);
    auto yesterday = event("/usr/bin/curl");
    // A full day back from 22:13 falls on the day before. The large count of 100 would show at
    // once if this event were added to today's sum.
    yesterday.time = now.adding(-86400);
    yesterday.count = 100;
    auto own = event("tech.tavrin.fenwarden");
    own.time = now.adding(-10);
    const std::string log = nlohmann::json(std::vector{today, unblocked, yesterday, own}).dump();
    // The reply has to be in place before the status is assigned, because that assignment is what
    // sends the request.
    world.daemon.script("blockLogWithLimit:reply:", {bytesOf(log)});

    world.controller->status = statusWith({today});
    // The log comes back from the daemon later, so the model is read only after it has been
    // filled.
    ASSERT_TRUE(world.time.settleUntil([&] { return !world.bridge->model.log.get().empty(); }));
    const auto& model = world.bridge->model;
    EXPECT_EQ(model.log.get().size(), 3u) << "all but our own";
    // Today's event gives 4 and the unblocked one 1. Yesterday's 100 stays out because of its
    // date, though the event itself is among the 3 in the log, and our own event is left out
    // altogether.
    EXPECT_EQ(model.blockedToday.get(), 4 + 1);
    EXPECT_TRUE(model.logComplete.get());

    world.controller->status = statusWith({today});  // the same newest block
    // The programs at start, for the first proposed list and when the search
    // ended; the log.
    world.fence(4);
    // The fence has to come before this count, or a second request still on its way would go
    // unnoticed.
    EXPECT_EQ(world.callsOf("blockLogWithLimit:reply:"), 1u);
}

// A log with as many events as were asked for may have been cut off, so it counts as incomplete:
// with a limit of 10, ten events give false, nine give true, and an empty log is complete too.
TEST_F(StatusSyncTest, ALogAsLongAsTheLimitIsNotComplete) {
    const struct {
        size_t events;
        std::optional<bool> complete;
    } rows[] = {{10, false}, {9, true}, {0, true}};
    for (const auto& row : rows) {
        // Starts from the opposite of the expected value, so a call that does not write the flag
        // fails the row.
        world.bridge->model.logComplete = !row.complete.value_or(false);
        world.bridge->applyBlockLog(std::vector<FilterEvent>(row.events, event()), 10);
        EXPECT_EQ(world.bridge->model.logComplete.get(), *row.complete) << row.events;
    }
    // One entry is planted so that clearing the log on a missing reply would be visible.
    world.bridge->model.log = {world.bridge->blockRecord(event())};
    world.bridge->applyBlockLog(std::nullopt, 10);
    EXPECT_EQ(world.bridge->model.log.get().size(), 1u) << "no reply changes nothing";
}

// The stored dictionary maps a program's id to the file where it was last seen. A proposed program
// is hidden when its recorded file no longer exists; one without a record is shown, even if its id
// is a path to a missing file.
TEST_F(StatusSyncTest, ProgramsShownAndTheirStoredMemory) {
    testsupport::TemporaryFolder apps{"programs"};
    const auto installed = (apps.path() / "installed").string();
    ASSERT_TRUE(platform::writeFileAtomically(installed, "#!/bin/sh\n"));
    const auto gone = (apps.path() / "gone").string();
    // Three kinds of record: one for a program that is no longer reported, one whose file exists,
    // and one whose file is gone. The dictionary must be stored before the list is applied, since
    // the bridge compares the two.
    world.userDefaults.set("programsSeenInstalled",
                           platform::DefaultsValue::Dictionary{
                               {"old.vpn", "/nowhere"}, {installed, installed}, {"removed.vpn", gone}});
    // Seven programs are reported and six are shown, in the order given. Only "removed.vpn" drops
    // out, as the one with a recorded file that is missing.
    world.bridge->applySecureConnectionApps(std::vector<SecureConnectionApp>{
        program(installed, State::proposed), program(gone, State::proposed), program("system:openvpn", State::proposed),
        program("never.seen.vpn", State::proposed), program("removed.vpn", State::proposed),
        program("allowed.vpn", State::allowed), program("ignored.vpn", State::ignored)});
    std::vector<std::string> shown;
    for (const auto& item : world.bridge->model.secureConnectionApps.get()) shown.push_back(item.id());
    EXPECT_EQ(shown, (std::vector<std::string>{installed, gone, "system:openvpn", "never.seen.vpn", "allowed.vpn",
                                               "ignored.vpn"}))
        << "only a program recorded at a file that is gone counts as removed";
    // The record of "removed.vpn" is kept although the program is hidden. It is what marks the
    // program as removed, so dropping it would make the program look never seen and bring it back.
    EXPECT_EQ(world.bridge->programsSeenInstalled(),
              (std::map<std::string, std::string>{{installed, installed}, {"removed.vpn", gone}}))
        << "the program no longer reported is forgotten";
    EXPECT_TRUE(world.bridge->secureConnectionAppsKnown);
}

TEST_F(StatusSyncTest, TheMemoryOfInstalledProgramsIsRewrittenOnlyWhenStale) {
    // A value the bridge does not read survives only when nothing rewrites it.
    const platform::DefaultsValue::Dictionary stored{{"allowed.vpn", int64_t(5)}, {"ignored.vpn", "/nowhere"}};
    world.userDefaults.set("programsSeenInstalled", stored);
    world.bridge->applySecureConnectionApps(
        std::vector<SecureConnectionApp>{program("allowed.vpn", State::allowed), program("ignored.vpn", State::ignored)});
    // Reads the raw dictionary, because programsSeenInstalled() yields only texts and could not
    // show whether the number 5 is still there.
    EXPECT_EQ(platform::defaults::readDictionary(world.userDefaults.persisted(), "programsSeenInstalled"), stored);

    // Now "ignored.vpn" is missing from the report, which makes its entry stale and forces a
    // rewrite. The rewrite keeps only what the bridge can read as a path, so "allowed.vpn" loses
    // its number although it is still reported.
    world.bridge->applySecureConnectionApps(std::vector<SecureConnectionApp>{program("allowed.vpn", State::allowed)});
    EXPECT_EQ(platform::defaults::readDictionary(world.userDefaults.persisted(), "programsSeenInstalled"),
              platform::DefaultsValue::Dictionary{}) << "the stale entry goes, and what is not a path with it";
}

// Each row writes a real file before asking, so a false answer can come only from the folder the
// file lies in. A folder named .Trash- with a number counts as trash; with letters after the dash,
// as in .Trash-me, it does not.
TEST_F(StatusSyncTest, TrashFoldersNeverHoldAnExistingFile) {
    testsupport::TemporaryFolder root{"trash"};
    const auto dataHome = root.path() / "data";
    ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
    const struct {
        std::filesystem::path path;
        bool exists;
    } rows[] = {
        {root.path() / "kept" / "app", true},
        {root.path() / ".Trash" / "app", false},
        {root.path() / "volume" / ".Trashes" / "app", false},
        {root.path() / "volume" / ".Trash-1000" / "files" / "app", false},
        {root.path() / "volume" / ".Trash-me" / "app", true},
        {dataHome / "Trash" / "files" / "app", false},
    };
    for (const auto& row : rows) {
        std::filesystem::create_directories(row.path.parent_path());
        ASSERT_TRUE(platform::writeFileAtomically(row.path, "x"));
        EXPECT_EQ(AppBridge::existsOutsideTrash(row.path), row.exists) << row.path;
    }
    // Outside any trash folder, a file that was never written must still give false.
    EXPECT_FALSE(AppBridge::existsOutsideTrash(root.path() / "missing"));
    ::unsetenv("XDG_DATA_HOME");
}

// Compares the user's list with what the subscriptions supply. The first one supplies a, b and c
// but has b excluded; the second would supply d but is disabled. So only a.example is marked as
// coming from a subscription.
TEST_F(StatusSyncTest, ListEntriesAndSubscriptionCounts) {
    auto feeding = testsupport::makeLink("https://lists.example/a.txt");
    feeding.entries = 3;
    // One exclusion is on the list below and the other is not, which is why the item counts 1
    // removed entry and not 2.
    feeding.removed = {"b.example", "gone.example"};
    feeding.added = 2;
    feeding.dropped = 1;
    auto disabled = testsupport::makeLink("https://lists.example/off.txt");
    disabled.enabled = false;
    world.settings->links = std::vector{feeding, disabled};
    world.settings->linkEntries = FilterSettings::EntriesByURL{{feeding.url, {"a.example", "b.example", "c.example"}},
                                                               {disabled.url, {"d.example"}}};
    world.settings->setEntries({"a.example", "b.example", "d.example", "own.example"}, false);

    const auto entries = world.bridge->listEntries(false);
    std::vector<bool> supplied;
    for (const auto& entry : entries) supplied.push_back(entry.inSubscription);
    EXPECT_EQ(supplied, (std::vector<bool>{true, false, false, false}))
        << "excluded and disabled subscriptions supply nothing";

    auto items = world.bridge->subscriptionItems(false);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].removed, 1) << "only exclusions still on the list count";
    EXPECT_EQ(items[0].count, 3);
    EXPECT_EQ(items[1].removed, 0);
    EXPECT_FALSE(items[0].change) << "no previous copy";

    std::filesystem::create_directories(world.settings->listsFolder());
    // The change appears once a previous copy exists. Its numbers are those stored in the link, 2
    // added and 1 dropped: comparing this file with the current three entries would give 2 and 0.
    ASSERT_TRUE(platform::writeFileAtomically(world.settings->previousFileURL(feeding.url), "a.example\n"));
    items = world.bridge->subscriptionItems(false);
    EXPECT_EQ(items[0].change, (SubscriptionItem::Change{2, 1}));
}

// The bridge keeps a lookup set for each subscription address. The set is reused while the entries
// stay the same, rebuilt when they change, and dropped when its subscription is gone.
TEST_F(StatusSyncTest, EntrySetsAreKeptPerListAndDroppedWithTheirSubscription) {
    auto link = testsupport::makeLink("https://lists.example/a.txt");
    world.settings->links = std::vector{link};
    world.settings->linkEntries = FilterSettings::EntriesByURL{{link.url, {"a.example"}}};
    // The address is kept just to compare identity; it must not be followed after the entries
    // change, as the set may have been replaced.
    const auto* first = &world.bridge->entrySet(link.url);
    EXPECT_EQ(&world.bridge->entrySet(link.url), first) << "reused while the list is the same";
    world.settings->linkEntries = FilterSettings::EntriesByURL{{link.url, {"a.example", "b.example"}}};
    EXPECT_EQ(world.bridge->entrySet(link.url).size(), 2u);
    auto other = testsupport::makeLink("https://lists.example/b.txt");
    world.settings->links = std::vector{other};
    // Called for its side effect: asking for another subscription's set clears those whose link
    // has left the settings. The entries of the old address are still stored here, so it is the
    // links that decide.
    world.bridge->entrySet(other.url);
    EXPECT_FALSE(world.bridge->linkSets.contains(link.url));
}

// The note depends on the launcher rule: none without a rule, a fixed sentence with one, and with
// exceptions also their names, taken from the last part of each path.
TEST_F(StatusSyncTest, NotesOfDeniedPrograms) {
    world.settings->setDeniedApps({"/usr/bin/plain", "/usr/bin/launcher", "/usr/bin/parent"});
    world.settings->setLauncherRule("/usr/bin/launcher", true);
    world.settings->setLauncherRule("/usr/bin/parent", true);
    world.settings->setLauncherExceptions({"/usr/bin/alpha", "/usr/bin/beta", "/usr/bin/gamma"}, "/usr/bin/parent");
    EXPECT_EQ(world.bridge->deniedNote("/usr/bin/plain"), std::nullopt);
    EXPECT_EQ(world.bridge->deniedNote("/usr/bin/launcher"), "And the programs it launches");
    EXPECT_EQ(world.bridge->deniedNote("/usr/bin/parent"), "And the programs it launches, except: alpha, beta, gamma");
}

// Settings and model feed each other, so a change of the lists must not come back as a new store
// of unchanged links, while a real edit of an item must reach the settings.
TEST_F(StatusSyncTest, AnUnchangedWriteBackStoresNothing) {
    auto link = testsupport::makeLink("https://lists.example/a.txt");
    world.settings->links = std::vector{link};
    start();
    int stores = 0;
    // Duplicates are let through on purpose. With them removed, storing an equal value would go
    // uncounted and the test would pass for the wrong reason.
    auto counting = world.settings->links.observe([&](const auto&) { ++stores; }, {.removeDuplicates = false});
    world.settings->setEntries({"x.example"}, false);
    world.settings->setEntries({}, false);
    world.time.settle();
    EXPECT_EQ(stores, 0);

    // This is a copy, so the edits take effect only when the whole list is assigned back to the
    // model.
    auto items = world.bridge->model.subscriptions.get();
    ASSERT_EQ(items.size(), 1u);
    items[0].enabled = false;
    items[0].schedule.hour = 3;
    world.bridge->model.subscriptions = items;
    EXPECT_FALSE(world.settings->links.get()[0].enabled);
    EXPECT_EQ(world.settings->links.get()[0].schedule.hour, 3);
}

// When the system refuses the change, the model holds the wish at first and falls back to the real
// state once the pending work has run. That is why the value is checked both before and after
// settling.
TEST_F(StatusSyncTest, ARefusedLoginItemChangeShowsTheRealStateNextTurn) {
    start();
    world.loginItem.refuses = true;
    world.bridge->model.openAtLogin = true;
    EXPECT_TRUE(world.bridge->model.openAtLogin.get());
    world.time.settle();
    EXPECT_FALSE(world.bridge->model.openAtLogin.get());
    world.loginItem.refuses = false;
    world.bridge->model.openAtLogin = true;
    world.time.settle();
    EXPECT_EQ(world.loginItem.current, LoginItem::Status::enabled);
}

}  // namespace
}  // namespace fenwarden::testing
