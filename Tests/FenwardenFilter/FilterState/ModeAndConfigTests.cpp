/*
 * Exercises how a filter state changes its mode and configuration, and which notifications each
 * change sets off. The fixture supplies the state, a manual clock, the log and a list named calls,
 * into which hooks write their names, so a test can check the order of notifications as well as
 * the result. Tests apply a configuration or set a mode, move the clock, then read back the
 * policy, settings, report and log. The final test builds a state over its own clock, to start a
 * mode change while a pause is ending.
 */
#include <atomic>
#include <cmath>
#include <functional>
#include <set>
#include <limits>
#include <mutex>
#include <thread>

#include "FilterStateFixture.h"

namespace fenwarden::testing {
namespace {

class ModeAndConfigTest : public FilterStateTest {
protected:
    void SetUp() override {
        FilterStateTest::SetUp();
        // Since this hook asks isMarkedDirect, which asks for the route, each rulesChange in these
        // tests also leaves a "route" entry in calls.
        state().setRulesChange([this] {
            note(calls, "rulesChange");
            // Called with no lock held: both locks can be taken again.
            state().currentPolicy();
            state().isMarkedDirect({"a.example"});
        });
        answerWait.onRecheck = [this] { state().blocks(); };
        addOn->onRulesChanged = [this] { state().settings(); };
    }

    // Puts one lingering address into the guard, under the guard's own lock. While the guard holds
    // an entry, changes of mode or lists also report rulesChange; with an empty guard the same
    // changes leave it out.
    void fillTunnelGuard() {
        std::lock_guard guard(tunnelGuard.lock);
        tunnelGuard.lingering[TunnelGuard::Target::address("10.0.0.1")] = platform::Date{1};
    }

    static FilterConfig allowlist(std::string listText = "") {
        FilterConfig config;
        config.listMode = Policy::ListMode::allowlist;
        config.listText = std::move(listText);
        return config;
    }

    platform::Date now() { return time.clock().now(); }
};

// A pause of 600 s still runs at 599.9 s and is over at exactly 600 s; the state then goes back to
// enforce by itself and drops the revert date.
TEST_F(ModeAndConfigTest, APauseEndsOnTheClockAndBlocksAgain) {
    state().setMode(Policy::Mode::off, 600);
    EXPECT_TRUE(state().pausedForAWhile());
    EXPECT_EQ(state().report().revertAt, now().adding(600));
    EXPECT_TRUE(logs.contains("mode off for 600 s"));

    time.advance(599.9);
    EXPECT_EQ(state().settings().mode, Policy::Mode::off);
    time.advance(0.1);
    EXPECT_EQ(state().settings().mode, Policy::Mode::enforce);
    EXPECT_EQ(state().currentPolicy().mode, Policy::Mode::enforce);
    EXPECT_FALSE(state().pausedForAWhile());
    EXPECT_EQ(state().report().revertAt, std::nullopt);
    EXPECT_TRUE(logs.contains("pause over: blocking again"));
    EXPECT_TRUE(logs.contains("mode enforce"));
}

// The wall clock jumps to 3600 s, well beyond the end at 600 s, but setting it triggers nothing.
// The state notices at its next look, which here comes 60 s of uptime after the pause began: still
// off at 59.9 s, enforce at 60 s.
TEST_F(ModeAndConfigTest, APauseEndsByTheWallClockAfterASleep) {
    state().setMode(Policy::Mode::off, 600);
    // The machine slept: wall time went on, uptime did not.
    time.clock().setNow(now().adding(3600));
    time.advance(59.9);
    EXPECT_EQ(state().settings().mode, Policy::Mode::off);
    time.advance(0.1);
    EXPECT_EQ(state().settings().mode, Policy::Mode::enforce);
}

// Only off with a positive, finite interval starts a pause. Zero, negative, NaN and infinite
// intervals switch off until the next change, and the log line then names no interval.
TEST_F(ModeAndConfigTest, IntervalsThatArmNoPause) {
    const struct {
        Policy::Mode mode;
        double interval;
        const char* line;
    } cases[] = {
        {Policy::Mode::off, 0, "mode off"},
        {Policy::Mode::off, -5, "mode off"},
        {Policy::Mode::off, std::nan(""), "mode off"},
        {Policy::Mode::off, std::numeric_limits<double>::infinity(), "mode off"},
        // The line names the interval given, though only a pause uses it.
        {Policy::Mode::observe, 600, "mode observe for 600 s"},
        {Policy::Mode::enforce, 600, "mode enforce for 600 s"},
    };
    for (const auto& example : cases) {
        state().setMode(Policy::Mode::off, 300);  // a pending pause that the change ends
        logs.clear();
        state().setMode(example.mode, example.interval);
        EXPECT_FALSE(state().pausedForAWhile()) << example.line;
        EXPECT_EQ(state().report().revertAt, std::nullopt) << example.line;
        ASSERT_FALSE(logs.messages().empty());
        EXPECT_EQ(logs.messages().front(), example.line);
        time.advance(600);
        EXPECT_EQ(state().settings().mode, example.mode) << example.line;
    }
}

// The longest pause is 366 days of 86,400 s, which is 31,622,400 s. A request for 40,000,000 s is
// cut to that, and the log names the cut value, not the one asked for.
TEST_F(ModeAndConfigTest, PausesAreCutToAYearAndADay) {
    state().setMode(Policy::Mode::off, 40'000'000);
    EXPECT_EQ(state().report().revertAt, now().adding(31'622'400));
    EXPECT_TRUE(logs.contains("mode off for 31622400 s"));
}

TEST_F(ModeAndConfigTest, AModeChangeNotifiesAfterUnlocking) {
    state().markDirect({"a.example"});
    state().setMode(Policy::Mode::observe, 0);
    // The "route" comes from markDirect above, not from the mode change. The guard is empty, so
    // there is no rulesChange, yet the mark ends all the same.
    EXPECT_EQ(calls, (Calls{"route", "recheck", "rulesChanged"}));
    EXPECT_FALSE(state().isMarkedDirect({"a.example"}));

    fillTunnelGuard();
    calls.clear();
    state().setMode(Policy::Mode::enforce, 0);
    // Here "route" comes from the rulesChange hook, hence its place right after it. The rules are
    // reported as changed before the recheck, and the add-on hears last.
    EXPECT_EQ(calls, (Calls{"rulesChange", "route", "recheck", "rulesChanged"}));
}

// Yielding covers the mode without changing it: the policy in use says off while the settings keep
// enforce, so nothing blocks, closes or inherits. A pause asked for meanwhile does not count as
// one.
TEST_F(ModeAndConfigTest, AYieldingAddOnTurnsTheFilterAside) {
    state().apply(allowlist("a.example"));
    state().setMode(Policy::Mode::off, 600);
    state().setMode(Policy::Mode::enforce, 0);
    addOn->yielding = true;
    EXPECT_TRUE(state().yields());
    EXPECT_EQ(state().currentPolicy().mode, Policy::Mode::off);
    EXPECT_EQ(state().settings().mode, Policy::Mode::enforce);
    EXPECT_FALSE(state().blocks());
    EXPECT_FALSE(state().listsClose());
    EXPECT_FALSE(state().inherits());
    state().setMode(Policy::Mode::off, 600);
    EXPECT_FALSE(state().pausedForAWhile());
}

// Without extended rules the policy keeps the own servers but loses the closed sites and
// inheritance. With no add-on at all, the allowed list still holds its one site and nothing
// yields.
TEST_F(ModeAndConfigTest, TheBasicPolicyServesWithoutExtendedRules) {
    FilterConfig config = allowlist("a.example");
    config.closedText = "b.example";
    config.deniedApps = {"com.example.denied"};
    config.deniedLaunched = {"com.example.denied"};
    state().apply(config);
    EXPECT_EQ(state().currentPolicy().closed->count(), 1u);
    EXPECT_EQ(state().currentPolicy().ownServers, std::vector<std::string>{"fenwarden.example"});
    EXPECT_TRUE(state().inherits());
    addOn->extended = false;
    EXPECT_EQ(state().currentPolicy().closed->count(), 0u);
    EXPECT_EQ(state().currentPolicy().ownServers, std::vector<std::string>{"fenwarden.example"});
    EXPECT_FALSE(state().inherits());
    addOn.reset();
    EXPECT_EQ(state().currentPolicy().list->count(), 1u);
    EXPECT_FALSE(state().yields());
}

// An allow list with no allowed program yet waits: the state blocks, but its lists do not close. A
// blocklist has nothing to wait for, so it closes at once, and stops doing so when the mode is
// only observe.
TEST_F(ModeAndConfigTest, TheAllowListWaitsForAnAllowedProgram) {
    state().apply(allowlist("a.example"));
    EXPECT_TRUE(state().currentPolicy().listWaits);
    EXPECT_TRUE(state().blocks());
    EXPECT_FALSE(state().listsClose());

    FilterConfig blocklist = allowlist();
    blocklist.listMode = Policy::ListMode::blocklist;
    state().apply(blocklist);
    EXPECT_FALSE(state().currentPolicy().listWaits);
    EXPECT_TRUE(state().listsClose());
    state().setMode(Policy::Mode::observe, 0);
    EXPECT_FALSE(state().listsClose());
}

TEST_F(ModeAndConfigTest, StatisticsSwitchesAloneKeepPoliciesAndRouteMarks) {
    state().apply(allowlist("a.example"));
    state().markDirect({"a.example"});
    calls.clear();
    logs.clear();
    FilterConfig config = allowlist("a.example");
    config.trafficStatistics = true;
    config.addressStatistics = true;
    config.mode = Policy::Mode::off;  // the mode changes only through setMode
    state().apply(config);
    EXPECT_TRUE(state().isMarkedDirect({"a.example"}));
    // The "route" is the isMarkedDirect call just above, so apply itself told only the add-on: no
    // recheck, and no rulesChange.
    EXPECT_EQ(calls, (Calls{"rulesChanged", "route"}));
    ASSERT_FALSE(logs.messages().empty());
    EXPECT_EQ(logs.messages().front(), "config: allowlist, 1 allowed sites, 0 blocked sites, 0 closed, 0 denied apps, "
                                       "routes checked, lookups checked");
    const FilterConfig inForce = state().settings();
    EXPECT_TRUE(inForce.trafficStatistics);
    EXPECT_EQ(inForce.mode, Policy::Mode::enforce);
    EXPECT_EQ(state().currentPolicy().mode, Policy::Mode::enforce);
}

TEST_F(ModeAndConfigTest, NewListsRecompileAndEndTheRouteMarks) {
    state().apply(allowlist("a.example"));
    state().setMode(Policy::Mode::off, 0);
    // Marked after the mode change, because a mode change ends marks itself and would hide whether
    // apply does.
    state().markDirect({"a.example"});
    calls.clear();
    FilterConfig config = allowlist("a.example\nb.example");
    config.blockText = "c.example";
    config.checkRoutes = false;
    config.checkLookups = true;
    config.deniedApps = {"x", "y"};
    config.mode = Policy::Mode::enforce;
    state().apply(config);
    EXPECT_FALSE(state().isMarkedDirect({"a.example"}));
    EXPECT_EQ(calls, (Calls{"rulesChanged", "route"}));
    const Policy current = state().currentPolicy();
    EXPECT_EQ(current.list->count(), 2u);
    EXPECT_EQ(current.mode, Policy::Mode::off);
    EXPECT_EQ(state().settings().mode, Policy::Mode::off);
    EXPECT_TRUE(logs.contains(
        "config: allowlist, 2 allowed sites, 1 blocked sites, 0 closed, 2 denied apps, routes trusted, lookups checked"));
}

// A list is compiled again only when one of its texts changed, told by their
// digests, whatever else changed (with the allow list, the resolver's names),
// and the state keeps the tables, not the texts, for whatever reads it later.
// The subscription is megabytes long, so that a change near its end lies in
// another piece of its digest than its start.
TEST_F(ModeAndConfigTest, OnlyAChangedListIsCompiledAgainAndNoTextIsKept) {
    FilterConfig first = allowlist("a.example\nb.example");
    first.linkListText = "c.example\n# " + std::string(size_t(3) << 20, '-') + "\ne.example";
    first.closedText = "d.example";
    first.splitRoutes = true;
    const auto sameExcept = [&first](const std::function<void(FilterConfig&)>& change) {
        FilterConfig changed = first;
        change(changed);
        return changed;
    };
    struct Compiled {
        bool allowed = false;
        bool blocked = false;
        bool closed = false;
        bool operator==(const Compiled&) const = default;
    };
    const struct {
        const char* what;
        FilterConfig next;
        Compiled compiled;
    } cases[] = {
        {"the same lists", first, {}},
        {"the statistics switched", sameExcept([](FilterConfig& c) { c.trafficStatistics = true; }), {}},
        {"another mode asked", sameExcept([](FilterConfig& c) { c.mode = Policy::Mode::off; }), {}},
        {"a switch turned", sameExcept([](FilterConfig& c) { c.checkRoutes = false; }), {}},
        {"a program denied", sameExcept([](FilterConfig& c) { c.deniedApps = {"x"}; }), {}},
        {"an own name changed", sameExcept([](FilterConfig& c) { c.listText = "a.example\nx.example"; }),
         {true, false, false}},
        {"a subscription's name changed", sameExcept([](FilterConfig& c) { c.linkListText = "x.example"; }),
         {true, false, false}},
        {"a subscription's last name changed, its length kept",
         sameExcept([](FilterConfig& c) { c.linkListText.replace(c.linkListText.size() - 9, 1, "x"); }),
         {true, false, false}},
        {"an always blocked site changed", sameExcept([](FilterConfig& c) { c.closedText = "x.example"; }),
         {false, false, true}},
        {"a text moved to another list", sameExcept([](FilterConfig& c) { std::swap(c.listText, c.blockText); }),
         {true, true, false}},
    };
    std::vector<std::string> textsSeen;
    addOn->onRulesChanged = [&] {
        FilterConfig seen = state().settings();
        for (auto& text : FilterConfigTexts::take(seen)) textsSeen.push_back(std::move(text));
    };
    for (const auto& example : cases) {
        state().apply(first);
        const Policy before = state().currentPolicy();
        const auto namesBefore = state().resolverNames();
        state().apply(example.next);
        const Policy after = state().currentPolicy();
        // Compares the addresses of the tables, not their contents: a table compiled again from
        // the same text would have equal contents and go unnoticed.
        const Compiled compiled{&*after.list != &*before.list, &*after.blockList != &*before.blockList,
                                &*after.closed != &*before.closed};
        EXPECT_EQ(compiled, example.compiled) << example.what;
        EXPECT_EQ(state().resolverNames() != namesBefore, example.compiled.allowed) << example.what;
        EXPECT_EQ(after.checksRoutes, example.next.checkRoutes) << example.what;
        EXPECT_EQ(after.deniedApps.size(), example.next.deniedApps.size()) << example.what;
    }
    EXPECT_TRUE(state().currentPolicy().blockList->contains("a.example"));
    EXPECT_TRUE(state().currentPolicy().closed->contains("d.example"));
    EXPECT_EQ(textsSeen, std::vector<std::string>(textsSeen.size(), "")) << "the add-on read a list text";
    // The comparison above takes its length from textsSeen and would pass with nothing collected;
    // this line proves the hook ran.
    EXPECT_FALSE(textsSeen.empty());
}

// One thread applies a list of 50,000 sites while this one keeps reading the policy. A reader may
// see the old count of 2 or the new one of 50,000; a count in between would mean a half-built list
// was already in use.
TEST_F(ModeAndConfigTest, AListChangeKeepsTheOldPolicyUntilTheNewIsComplete) {
    state().apply(allowlist("a.example\nb.example"));
    std::string longList;
    for (int index = 0; index < 50'000; ++index) longList += "site" + std::to_string(index) + ".example\n";
    std::atomic<bool> applied = false;
    std::thread changer([&] {
        state().apply(allowlist(longList));
        applied = true;
    });
    std::set<size_t> seen;
    while (!applied) seen.insert(state().currentPolicy().list->count());
    changer.join();
    seen.erase(2);
    seen.erase(50'000);
    EXPECT_TRUE(seen.empty()) << *seen.begin() << " sites seen";
    EXPECT_EQ(state().currentPolicy().list->count(), 50'000u);
}

// Changing lists alone tells only the add-on, unless the guard holds an entry. Switching the
// lookup check reports rulesChange even with an empty guard, and beginning or ending the wait for
// a program adds a recheck.
TEST_F(ModeAndConfigTest, ApplyNotifiesByTheKindOfChange) {
    FilterConfig blocklist = allowlist();
    blocklist.listMode = Policy::ListMode::blocklist;
    FilterConfig lookupsFree = blocklist;
    lookupsFree.checkLookups = false;
    FilterConfig withList = blocklist;
    withList.blockText = "a.example";

    const struct {
        const char* change;
        FilterConfig before;
        FilterConfig after;
        bool guardHolds;
        Calls expected;
    } cases[] = {
        {"lookup check switched", blocklist, lookupsFree, false, {"rulesChange", "rulesChanged"}},
        {"lists, guard empty", blocklist, withList, false, {"rulesChanged"}},
        {"lists, guard holds", blocklist, withList, true, {"rulesChange", "rulesChanged"}},
        {"waiting for a program begins", blocklist, allowlist(), false, {"rulesChange", "recheck", "rulesChanged"}},
        {"waiting for a program ends", allowlist(), blocklist, true, {"rulesChange", "recheck", "rulesChanged"}},
    };
    for (const auto& example : cases) {
        state().apply(example.before);
        state().markViaServer({"a.example"});
        if (example.guardHolds) fillTunnelGuard();
        calls.clear();
        state().apply(example.after);
        // The rulesChange hook asks for the route; taking those entries out leaves just the
        // notifications.
        std::erase(calls, "route");
        EXPECT_EQ(calls, example.expected) << example.change;
        // Each round must leave the guard empty, or its entry would add a rulesChange to the
        // following case.
        std::lock_guard guard(tunnelGuard.lock);
        tunnelGuard.lingering.clear();
    }
}

TEST_F(ModeAndConfigTest, RulesDidChangeEndsMarksRebuildsRechecksAndTells) {
    state().markViaServer({"a.example"});
    calls.clear();
    state().rulesDidChange();
    EXPECT_EQ(calls, (Calls{"rulesChange", "route", "recheck", "rulesChanged"}));
    EXPECT_FALSE(state().isMarkedViaServer({"a.example"}));
}

}  // namespace
}  // namespace fenwarden::testing

namespace fenwarden::testing {
namespace {

// The manual clock, with a hook that runs when the pause's revert reads the
// time: the revert looks at the clock while it decides, so a mode change
// started there arrives exactly between its look and its switch.
class RevertLookClock : public platform::Clock {
public:
    explicit RevertLookClock(platform::Clock& base) : base(base) {}

    // Only the first read after arming from a thread other than the test's takes the hook, so the
    // test can read the time freely. The hook is moved out under the lock but run after it is
    // released: the change it starts may read this clock itself, and would otherwise wait for the
    // lock.
    platform::Date now() const override {
        std::function<void()> hook;
        if (std::this_thread::get_id() != testThread) {
            std::lock_guard guard(lock);
            hook = std::exchange(onRevertLook, nullptr);
        }
        if (hook) hook();
        return base.now();
    }
    int64_t uptimeNanoseconds() const override { return base.uptimeNanoseconds(); }
    int64_t continuousNanoseconds() const override { return base.continuousNanoseconds(); }

    void armOnce(std::function<void()> hook) {
        std::lock_guard guard(lock);
        onRevertLook = std::move(hook);
    }

private:
    platform::Clock& base;
    const std::thread::id testThread = std::this_thread::get_id();
    mutable std::mutex lock;
    mutable std::function<void()> onRevertLook;
};

class FilterModeRaceTest : public FilterStateTest {
protected:
    // Builds the state over this fixture's clock instead of the usual one. The member made keeps
    // it alive; a second call would replace it, and the reference from the first could then
    // dangle.
    FilterState& raceState() {
        auto files = StateFolder::make(folder, platform::Logger("tech.tavrin.fenwarden", "filter"));
        blockLog = BlockLog::make(folder / "log", files);
        made = std::make_shared<FilterState>(environment(), clock, files, neighbours());
        return *made;
    }

    RevertLookClock clock{time.clock()};
};

TEST_F(FilterModeRaceTest, AModeChangeDuringTheRevertIsNotOverwritten) {
    FilterState& filter = raceState();
    filter.setMode(Policy::Mode::off, 600);
    time.advance(590);  // the revert's earlier looks found the pause running
    std::thread change;
    // The hook starts the change but does not wait for it: joining there could wait for ever if
    // the change needs a lock that the revert holds.
    clock.armOnce([&] { change = std::thread([&] { filter.setMode(Policy::Mode::observe, 0); }); });
    time.advance(10);
    ASSERT_TRUE(change.joinable()) << "the revert looked at the clock";
    change.join();
    time.settle();
    // The pause's end is still logged, but the mode that stays is the one set meanwhile.
    EXPECT_EQ(filter.settings().mode, Policy::Mode::observe);
    EXPECT_FALSE(filter.pausedForAWhile());
    EXPECT_TRUE(logs.contains("pause over: blocking again"));
}

}  // namespace
}  // namespace fenwarden::testing
