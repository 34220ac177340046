/*
 * Runs the external address checker against a fake daemon, scripted probe answers, hand-set
 * network paths and a clock that the tests advance. CheckerWorld holds these parts together and
 * records the notices, withdrawals and probes that the checker causes. A test usually stores
 * defaults, starts the checker, changes sites or paths, lets the pass end and then compares the
 * model, the stored data and the messages sent to the daemon. Counts carry on through a test, so
 * later expectations rest on the steps before them. The last test starts the application's own
 * bridge in a separate process.
 */
#include "Fenwarden/ExternalIP/ExternalIPChecker.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Fenwarden/ControlClient/ConnectedFixture.h"
#include "Fenwarden/Bridge/AppBridge.h"
#include "Fenwarden/ExternalIP/StandardSiteProbes.h"
#include "Fenwarden/Support/RequestMemoryScope.h"
#include "Fenwarden/Support/ScratchHome.h"
#include "FilterExtension/Records/RecordCoding.h"
#include "Support/Platform/FakePathSource.h"

namespace fenwarden::testing {
namespace {

using Outcome = SiteProbe::Outcome;
using Type = platform::NWInterface::InterfaceType;
using platform::DefaultsValue;

const platform::NWInterface eth{"eth0", 2, Type::wiredEthernet};
const platform::NWInterface wlan{"wlan0", 3, Type::wifi};
const platform::NWInterface lo{"lo", 1, Type::loopback};

// The number fills the last byte of an otherwise zero UUID, so equal numbers mean the same site
// and different ones never clash.
Site site(uint8_t number, const char* host) {
    platform::UUID::Bytes bytes{};
    bytes[15] = number;
    return Site{platform::UUID(bytes), host};
}

// A site the daemon blocks when it is seen from outside the Netherlands.
Site blockedOutsideNL(uint8_t number, const char* host) {
    Site watched = site(number, host);
    watched.rule = CountryRule{CountryRule::Kind::only, {"NL"}};
    watched.close = true;
    return watched;
}

platform::Bytes sitesData(const std::vector<Site>& sites) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const Site& each : sites) array.push_back(each);
    return bytesOf(array.dump());
}

std::string notificationID(const Site& watched) { return "ip-" + watched.id.uuidString(); }

// A checker over a controller that reaches a fake daemon, with scripted echo
// answers by host (no trace pages), paths set by hand and notices recorded.
class CheckerWorld {
public:
    // Defaults go in before the checker is made, so a test finds them stored when it calls
    // start().
    explicit CheckerWorld(const DefaultsValue::Dictionary& stored = {}) {
        for (const auto& [key, value] : stored) world.userDefaults.set(key, value);
        // The lambda looks up `checker` when it is called, so it can be installed before the
        // checker exists. Nothing may ask for the settings until make() has returned.
        world.siteWatchSource = [this] { return checker->watchSettings(); };
        paths.set({eth, lo});
        SiteProbes probes = standardSiteProbes(*world.controller);
        // Without a trace page the address has to come from the scripted probe below.
        probes.trace = [](const std::string&, AddressAnswer done) { done(std::nullopt); };
        probes.probe = [this](const std::string& host, std::vector<Echo>, bool, platform::CancelToken,
                              std::function<void(Outcome)> done) {
            ++probeCount;
            Outcome outcome;
            {
                // The lock covers just the map lookup. It is released before `done` runs, because
                // a callback that came back to answer() would otherwise deadlock on the same
                // mutex. A host without a scripted answer keeps the default outcome, which the
                // checker treats as a failed check.
                std::lock_guard guard(lock);
                if (answers.contains(host)) outcome = Outcome::echo(answers[host]);
            }
            done(outcome);
        };
        probes.locate = [](const std::string& address) {
            IPInfo info;
            info.country = address.starts_with("198.") ? "DE" : "NL";
            return info;
        };
        checker = ExternalIPChecker::make({
            .model = model,
            .filter = *world.controller,
            .configuration = [] { return FilterConfig{}; },
            .defaults = world.userDefaults,
            .paths = paths,
            .routed = [this] { return routed.load(); },
            .probes = probes,
            .exitLookup = [](bool, AddressAnswer done) { done(std::nullopt); },
            .ownIdentifier = "tech.tavrin.fenwarden",
            .icon = [](const std::string&, Favicons::Completion done) { done(std::nullopt); },
            .pruneIcons = [this] { ++prunes; },
            .post = [this](const MenuProblem::Notice& notice) { posted.push_back(notice); },
            .withdraw = [this](const std::vector<std::string>& ids) { withdrawn.push_back(ids); },
        });
    }
    ~CheckerWorld() {
        // The checker goes first, while the model, the paths and the fake daemon that it was given
        // still exist. Settling afterwards runs the work that is still queued before those members
        // are destroyed.
        checker.reset();
        world.time.settle();
    }

    void answer(const Site& answering, const char* address) {
        std::lock_guard guard(lock);
        answers[answering.host] = address;
    }
    // What the bridge does when the user edits the list.
    void edit(const std::vector<Site>& sites) {
        // The model gets the new list before the checker hears of it, so the two agree when
        // setSites() runs.
        model.sites = sites;
        checker->setSites(sites);
    }
    // Until no pass runs, nor a follow-up that one asked for.
    bool passEnds() {
        const auto idle = [&] { return !checker->passRunning(); };
        // Idle once is not enough, since a follow-up may be queued but not yet running. Settling
        // gives it the chance to start, and the second wait then sees it through.
        if (!world.time.settleUntil(idle)) return false;
        world.time.settle();
        return world.time.settleUntil(idle);
    }
    std::vector<SiteWatchSettings> sentWatches() const {
        std::vector<SiteWatchSettings> sent;
        for (const auto& [selector, arguments] : world.daemon.calls()) {
            // Calls with other selectors, such as status requests, share the log and are skipped,
            // so the indexes count watch messages alone.
            if (selector != "setSiteWatch:reply:") continue;
            const auto& data = std::get<platform::Bytes>(arguments.at(0));
            sent.push_back(SiteWatchSettings::fromJSON(nlohmann::json::parse(data)).value());
        }
        return sent;
    }
    // Reads what was persisted rather than the model, so it shows that an edit was really stored.
    std::vector<Site> storedSites() const { return StoredSites::read(world.userDefaults.persisted()).sites(); }

    // Members are destroyed in reverse order: what the checker and the callbacks use stands above
    // `checker` and so outlives it.
    ConnectedWorld world;
    testsupport::RequestMemoryScope memory;
    platform::FakePathSource paths;
    UIModel model;
    std::atomic<bool> routed{true};
    std::atomic<int> probeCount{0};
    std::mutex lock;
    std::map<std::string, std::string> answers;
    int prunes = 0;
    std::vector<MenuProblem::Notice> posted;
    std::vector<std::vector<std::string>> withdrawn;
    std::shared_ptr<ExternalIPChecker> checker;
};

TEST(ExternalIPCheckerTest, Start) {
    struct Row {
        const char* name;
        DefaultsValue::Dictionary stored;
        int64_t refresh;
        const char* echo;
        bool alerts;
    };
    // Each setting falls back by itself. The text "30" is not taken as an interval and gives 300,
    // while the "dyn" stored beside it is kept; likewise "yes" is no boolean and leaves the alerts
    // on.
    const Row rows[] = {
        {"nothing stored", {}, 300, "auto", true},
        {"\"Amazon\" is no choice", {{"echo", "Amazon"}}, 300, "auto", true},
        {"a refresh as text", {{"ipRefresh", "30"}, {"echo", "dyn"}}, 300, "dyn", true},
        {"alerts off, a minute", {{"ipRefresh", int64_t(60)}, {"ipAlerts", false}, {"echo", "amazon"}}, 60, "amazon",
         false},
        {"no timer", {{"ipRefresh", int64_t(0)}, {"ipAlerts", "yes"}}, 0, "auto", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CheckerWorld world(row.stored);
        // Before start() there are no settings to hand to a daemon, which differs from settings
        // with an empty list.
        EXPECT_FALSE(world.checker->watchSettings());
        world.checker->start();
        world.world.time.settle();
        EXPECT_TRUE(world.checker->loaded());
        EXPECT_EQ(world.model.refreshInterval.get(), row.refresh);
        EXPECT_EQ(world.model.echoService.get(), row.echo);
        EXPECT_EQ(world.model.showAlerts.get(), row.alerts);
        EXPECT_TRUE(world.model.sites.get().empty());
        EXPECT_EQ(world.prunes, 1);
        // The leeway is a tenth of the interval: 300 gives {300, 30} and 60 gives {60, 6}. An
        // interval of 0 is below 1, so no timer is expected.
        const auto expected = row.refresh >= 1
                                  ? std::optional(ExternalIPChecker::Refresh{double(row.refresh), row.refresh / 10.0})
                                  : std::nullopt;
        EXPECT_EQ(world.checker->refresh(), expected);
    }

    // Without sites neither the timer nor a path change runs a pass.
    {
        CheckerWorld empty;
        empty.checker->start();
        // Losing the only real interface and getting it back makes two path changes, and the 300
        // seconds that follow cover the default refresh interval.
        empty.paths.set({lo});
        empty.world.time.advance(ExternalIPChecker::pathCheckDelay);
        empty.paths.set({eth, lo});
        empty.world.time.advance(300);
        EXPECT_EQ(empty.probeCount, 0);
        EXPECT_TRUE(empty.model.addresses.get().empty());
    }

    // Loading the stored sites sends the daemon nothing, nor does the same
    // list set back by the bridge.
    Site bank = blockedOutsideNL(1, "bank.example");
    CheckerWorld loading({{"ipSites", sitesData({bank})}});
    loading.answer(bank, "203.0.113.9");
    loading.checker->start();
    EXPECT_EQ(loading.model.sites.get(), std::vector<Site>{bank});
    loading.checker->setSites({bank});
    ASSERT_TRUE(loading.passEnds());
    // Start and the repeated list together lead to a single probe, so setting an equal list does
    // not measure again.
    EXPECT_EQ(loading.probeCount, 1);
    EXPECT_TRUE(loading.world.daemon.calls().empty());
    // Although nothing was sent, the settings are ready for a connection that asks for them.
    EXPECT_EQ(loading.checker->watchSettings()->sites.size(), 1u);
}

TEST(ExternalIPCheckerTest, StoredSites) {
    // The host is a number, so this entry cannot be read as a site. It sits between two good ones
    // to show that it neither stops the reading nor gets lost.
    const std::string bad = R"({"id":"00000000-0000-0000-0000-000000000009","host":7})";
    Site bank = site(1, "bank.example");
    Site shop = site(2, "shop.example");
    std::string bankJSON = nlohmann::ordered_json(bank).dump();
    std::string shopJSON = nlohmann::ordered_json(shop).dump();
    CheckerWorld world({{"ipSites", bytesOf("[" + bankJSON + "," + bad + "," + shopJSON + "]")}});
    world.checker->start();
    EXPECT_EQ(world.model.sites.get(), (std::vector<Site>{bank, shop}));
    world.edit({shop});
    const auto persisted = world.world.userDefaults.persisted();
    const auto* stored = persisted.at("ipSites").getIf<platform::Bytes>();
    ASSERT_TRUE(stored);
    // Stored as bank, bad, shop and edited down to shop, the list becomes shop, bad. The entry
    // that could not be read is written back unchanged, behind the readable ones.
    EXPECT_EQ(std::string(stored->begin(), stored->end()), "[" + shopJSON + "," + bad + "]");
}

TEST(ExternalIPCheckerTest, StoredSitesNotAnArray) {
    Site bank = site(1, "bank.example");
    CheckerWorld unreadable(DefaultsValue::Dictionary{{"ipSites", DefaultsValue("[not data]")}});
    unreadable.checker->start();
    EXPECT_TRUE(unreadable.model.sites.get().empty());
    unreadable.edit({bank});
    // A value that is no array is set aside under its own key before the new list takes its place,
    // so the edit does not destroy it.
    EXPECT_EQ(unreadable.world.userDefaults.persisted().at("ipSites.unread"), DefaultsValue("[not data]"));
    EXPECT_EQ(unreadable.storedSites(), std::vector<Site>{bank});
}

TEST(ExternalIPCheckerTest, Edits) {
    CheckerWorld world;
    world.checker->start();
    world.world.time.settle();  // the monitor's first report finds no site
    Site bank = blockedOutsideNL(1, "bank.example");
    Site shop = site(2, "shop.example");
    shop.rule = CountryRule{CountryRule::Kind::only, {"NL"}};
    world.answer(bank, "203.0.113.9");
    world.answer(shop, "198.51.100.7");  // seen from Germany: a problem that notifies

    // Adding stores, tells the daemon and measures at once.
    world.edit({bank, shop});
    EXPECT_EQ(world.storedSites(), (std::vector<Site>{bank, shop}));
    ASSERT_TRUE(world.world.time.settleUntil([&] { return world.sentWatches().size() == 1; }));
    // The shop has a country rule too, but it was not marked to be closed, so the daemon is told
    // of the bank alone.
    EXPECT_EQ(world.sentWatches()[0].sites, (std::vector<SiteWatchSettings::Site>{{"bank.example", true, {"NL"}, {}}}));
    ASSERT_TRUE(world.passEnds());
    EXPECT_EQ(world.probeCount, 2);
    EXPECT_TRUE(world.model.addresses.get().at(bank.id).info());
    // The bank is seen from NL as its rule demands; the shop is seen from DE, which makes the one
    // notice.
    ASSERT_EQ(world.posted.size(), 1u);
    EXPECT_EQ(world.posted[0].id, notificationID(shop));
    world.checker->updateProblems({});
    EXPECT_EQ(world.posted.size(), 1u) << "the same text is posted once";

    // Alerts off empty the list and withdraw the notice; notifications off
    // only withdraw it; each time back on, it is posted again.
    const std::vector<std::string> shopNotice{notificationID(shop)};
    // The options passed here hold for this one call: the next call with {} has alerts and
    // notifications on again. That brings the posts to 2 after the alerts return and to 3 after
    // the notifications do, with a withdrawal for each time off.
    world.checker->updateProblems({.alerts = false});
    EXPECT_TRUE(world.model.ipProblems.get().empty());
    EXPECT_EQ(world.withdrawn, std::vector<std::vector<std::string>>{shopNotice});
    world.checker->updateProblems({});
    world.checker->updateProblems({.notifications = false});
    // With notifications off the problem stays in the list; just its notice is gone.
    EXPECT_EQ(world.model.ipProblems.get().size(), 1u);
    EXPECT_EQ(world.withdrawn.size(), 2u);
    world.checker->updateProblems({});
    EXPECT_EQ(world.posted.size(), 3u);

    // Renaming stores and tells, but measures nothing.
    bank.name = "My bank";
    world.edit({bank, shop});
    EXPECT_EQ(world.storedSites()[0].name, "My bank");
    ASSERT_TRUE(world.world.time.settleUntil([&] { return world.sentWatches().size() == 2; }));
    // Settling gives a pass that was started by mistake the time to show up in the count.
    world.world.time.settle();
    EXPECT_EQ(world.probeCount, 2);

    // Deleting forgets the site's address, watch state and notice at once.
    world.edit({bank});
    EXPECT_FALSE(world.model.addresses.get().contains(shop.id));
    EXPECT_FALSE(world.checker->routeWatch().states.contains(shop.id));
    EXPECT_FALSE(world.checker->routeWatch().rules.contains(shop.id));
    EXPECT_TRUE(world.checker->routeWatch().rules.contains(bank.id));
    ASSERT_EQ(world.withdrawn.size(), 3u);
    EXPECT_EQ(world.withdrawn.back(), shopNotice);
    EXPECT_TRUE(world.model.ipProblems.get().empty());

    // The lookup service goes to the daemon: named, or left out for "auto".
    world.checker->setEcho("dyn");
    EXPECT_EQ(world.world.userDefaults.persisted().at("echo"), DefaultsValue("dyn"));
    world.checker->setEcho("auto");
    // Adding, renaming and deleting sent three messages, so the two changes of the service are the
    // fourth and fifth, at indexes 3 and 4.
    ASSERT_TRUE(world.world.time.settleUntil([&] { return world.sentWatches().size() == 5; }));
    EXPECT_EQ(world.sentWatches()[3].echo, "dyn");
    EXPECT_EQ(world.sentWatches()[4].echo, std::nullopt);
    // The pass has to be over before `before` is read below, or a late probe would be counted as
    // the timer's.
    ASSERT_TRUE(world.passEnds());

    // A timer of 30 s, 3 s leeway, in place at once.
    const int before = world.probeCount;
    world.model.refreshInterval = 30;
    world.checker->resetTimer();
    EXPECT_EQ(world.checker->refresh(), (ExternalIPChecker::Refresh{30, 3}));
    // The timer is watched from both sides: nothing at 29.9 seconds, then a pass at 30. The bank
    // is the only site left, so that pass adds exactly one probe.
    world.world.time.advance(29.9);
    EXPECT_EQ(world.probeCount, before);
    world.world.time.advance(0.1);
    ASSERT_TRUE(world.passEnds());
    EXPECT_EQ(world.probeCount, before + 1);
}

TEST(ExternalIPCheckerTest, PathChanges) {
    Site bank = site(1, "bank.example");
    CheckerWorld world({{"ipSites", sitesData({bank})}});  // no answer: every check fails
    world.checker->start();
    // The monitor's first report counts like any other.
    world.world.time.advance(ExternalIPChecker::pathCheckDelay);
    ASSERT_TRUE(world.passEnds());
    EXPECT_TRUE(world.checker->routeWatch().states.at(bank.id).failingSince);
    // One entry of each kind goes into the request memory, so that the path change can show which
    // are dropped and which survive.
    world.memory.change([](RequestMemory& memory) {
        memory.echoes["echo.example"] = {true, platform::now()};
        memory.noTrace["bank.example"] = platform::now();
        memory.pausedUntil["echo.example"] = platform::now().adding(600);
    });
    const int before = world.probeCount;

    // Online to offline (an interface, but no route): a pass after 3 s.
    world.routed = false;
    world.paths.set({wlan, lo});
    // Just short of the delay, the watch and the memory have been cleared but no probe has run.
    // The clearing thus follows the report itself, and the delay holds back the pass alone.
    world.world.time.advance(ExternalIPChecker::pathCheckDelay - 0.1);
    EXPECT_FALSE(world.checker->online());
    EXPECT_FALSE(world.checker->routeWatch().states.at(bank.id).failingSince) << "the watch is reset";
    const auto memory = world.memory.snapshot();
    EXPECT_TRUE(memory.echoes.empty());
    EXPECT_TRUE(memory.noTrace.empty());
    EXPECT_EQ(memory.pausedUntil.size(), 1u) << "pauses stay";
    EXPECT_EQ(world.probeCount, before);
    world.world.time.advance(0.1);
    ASSERT_TRUE(world.passEnds());
    EXPECT_EQ(world.probeCount, before + 1);

    // Offline to offline: nothing.
    world.paths.set({lo});
    // Ten seconds is well past the delay, so a pass that had been scheduled would have run by now.
    world.world.time.advance(10);
    EXPECT_EQ(world.probeCount, before + 1);

    // A burst of reports ends online, with the site measured again.
    world.routed = true;
    // Even turns set wifi and odd turns ethernet, so each of the five reports differs from the one
    // before and the last leaves wifi.
    for (int turn = 0; turn < 5; ++turn) world.paths.set(turn % 2 ? std::vector{eth, lo} : std::vector{wlan, lo});
    world.world.time.advance(ExternalIPChecker::pathCheckDelay);
    ASSERT_TRUE(world.passEnds());
    // The burst may cost more than one pass, so the count has a lower bound and no exact value.
    EXPECT_GE(world.probeCount, before + 2);
    EXPECT_TRUE(world.checker->online());
}

TEST(ExternalIPCheckerTest, Connects) {
    Site bank = blockedOutsideNL(1, "bank.example");
    CheckerWorld world({{"ipSites", sitesData({bank})}, {"echo", "dyn"}});
    world.answer(bank, "203.0.113.9");
    world.checker->start();
    // The status reply has to be in place before the controller starts, so that its first
    // connection finds an answer.
    world.world.daemon.script("statusWithReply:", {bytesOf(encodeRecord(FilterStatus{}))});
    world.world.controller->start();
    // Both parts come from the stored defaults: the site to close with its rule, and the chosen
    // service. No edit takes place, so connecting is what sends them.
    const SiteWatchSettings expected{{{"bank.example", true, {"NL"}, {}}}, "dyn"};
    ASSERT_TRUE(world.world.time.settleUntil([&] { return world.sentWatches().size() == 1; }));
    EXPECT_EQ(world.sentWatches()[0], expected);

    // The daemon restarts: the next connection tells it again.
    world.world.daemon.dropConnections();
    // The old connection must be seen to be gone first; a status request made earlier could still
    // go out on it and open no new one.
    ASSERT_TRUE(world.world.time.settleUntil([&] { return !world.world.controller->connection; }));
    world.world.controller->requestStatus();
    ASSERT_TRUE(world.world.time.settleUntil([&] { return world.sentWatches().size() == 2; }));
    EXPECT_EQ(world.sentWatches()[1], expected);
}

// Starts the application's own bridge over a scratch home and ends the
// process: 0 when its start loaded the shared checker, over its own model.
[[noreturn]] void startTheApplicationsBridge() {
    testsupport::exitWithCheckInScratchHome("ip-checker-shared", [] {
        testsupport::AppTestTime time;
        AppBridge& bridge = AppBridge::shared();
        bridge.start();
        time.settle();
        ExternalIPChecker& checker = ExternalIPChecker::shared();
        return checker.loaded() && &checker.model() == &bridge.model && bridge.ipChecker().loaded() ? 0 : 1;
    });
}

TEST(ExternalIPCheckerSharedTest, TheApplicationsBridgeStartsTheRealChecker) {
    // In this style the test binary is run again for the child, so the shared bridge and checker
    // start in a fresh process, without threads or singletons left by other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(startTheApplicationsBridge(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace fenwarden::testing
