/*
 * Checks how the bridge turns the daemon's traffic replies into published model values. A test
 * scripts a reply under a call's selector, asks the bridge to load, and runs the main queue until
 * the model shows the result. Replies that are stale, equal or absent go straight to the bridge's
 * apply methods instead, and the number of stores or the version shows whether they had an effect.
 * The second fixture moves a manual clock to follow the repeated loading of open connections while
 * the settings window shows their page. Both fixtures judge requests by the list of calls that the
 * fake daemon recorded.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "Fenwarden/Bridge/BridgeFixture.h"
#include "Fenwarden/Core/AppNames.h"

namespace fenwarden::testing {
namespace {

using Route = TrafficReport::Route;

// These strings are the keys under which the fake daemon scripts replies and records calls, so
// they must match the selectors the proxy sends, colons included.
constexpr const char* daysCall = "trafficWithDays:reply:";
constexpr const char* monthsCall = "trafficMonthsWithReply:";
constexpr const char* addressesCall = "addressesWithSpan:reply:";
constexpr const char* connectionsCall = "connectionsWithReply:";
constexpr const char* clearCall = "clearTrafficWithReply:";

// Data replies travel as one value, the JSON text in bytes, so the list returned here has a single
// element whatever the record holds.
template <typename Record>
platform::XPCValues jsonReply(const Record& record) {
    return {bytesOf(nlohmann::json(record).dump())};
}

TrafficReport::Day day(std::string name, int64_t secure) {
    return TrafficReport::Day{.day = std::move(name), .secure = secure};
}

// The app is the same for each record, so the tests tell rows apart by address, traffic and route.
TrafficReport::Connection connection(std::string address, int64_t sent, int64_t received, Route route = Route::direct) {
    return TrafficReport::Connection{
        .app = "/usr/bin/curl", .address = std::move(address), .route = route, .sent = sent, .received = received};
}

// Counts the stores of a field, also of an equal value.
template <typename T>
struct Stores {
    // Skipping the current value leaves out what the field held before the test acted, and keeping
    // duplicates is what makes a needless store of an equal value visible. The observer holds
    // `this`, so the object has to stay where it was built.
    explicit Stores(platform::Published<T>& field)
        : subscription(field.observe([this](const T& value) { values.push_back(value); },
                                     {.skipCurrent = true, .removeDuplicates = false})) {}
    std::vector<T> values;
    // Declared after `values`, so it is destroyed first and the observer ends before the list it
    // appends to.
    platform::Subscription subscription;
};

class TrafficFetchTest : public ::testing::Test {
protected:
    // The names are shared by the whole process. Resetting them on both sides keeps a program
    // learned in one test from being known in the next.
    void SetUp() override { AppNames::resetForTest({}); }
    void TearDown() override { AppNames::resetForTest({}); }

    UIModel& model() { return world.bridge->model; }

    BridgeWorld world;
};

// Replies run on the main queue in whatever order they come back, so a
// reply that must change nothing is handed to the bridge directly.

TEST_F(TrafficFetchTest, DaysAndMonthsArePublishedOnceAndTeachProgramFiles) {
    auto withFiles = day("2026-12-16", 10);
    withFiles.files = std::map<std::string, TrafficReport::ProgramFile>{{"gone.program", {.path = "/opt/gone/bin/gone"}}};
    const std::vector days{day("2026-12-17", 5), withFiles};
    const std::vector months{day("2026-12", 15)};
    world.daemon.script(daysCall, jsonReply(days));
    world.daemon.script(monthsCall, jsonReply(months));
    Stores<std::vector<TrafficReport::Day>> stores(model().traffic);

    // One load asks for both days and months. Their replies may come in either order, so the wait
    // is for both fields.
    world.bridge->loadTraffic();
    ASSERT_TRUE(world.time.settleUntil(
        [&] { return model().traffic.get() == days && model().trafficMonths.get() == months; }));
    // A single copy gives the search a begin and an end from the same list. The 30 is the number
    // of days that the load asks for.
    const auto calls = world.daemon.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), testsupport::FakeFilterDaemon::Call{daysCall, {int64_t(30)}}),
              calls.end());
    // The path was in the files of the second day only, so applying the reply has to go through
    // each day's files, not just the newest day's.
    ASSERT_TRUE(AppNames::context().known.contains("gone.program"));
    EXPECT_EQ(AppNames::context().known.at("gone.program").path, "/opt/gone/bin/gone");

    // The load made the one store counted below. An equal list adds none, and an absent one leaves
    // the last good list in place.
    world.bridge->applyTraffic(days, model().traffic);
    world.bridge->applyTraffic(std::nullopt, model().traffic);
    EXPECT_EQ(stores.values.size(), 1u) << "an equal list, or none, is not stored again";
    EXPECT_EQ(model().traffic.get(), days);
}

// The bridge keeps the last span asked for and takes a reply only if it carries that span. After 7
// days and then 12 months, a reply for "7" is dropped and one for "12m" is shown.
TEST_F(TrafficFetchTest, OnlyTheLastAskedSpanIsShown) {
    // Calls are still recorded but get no answer, so the only replies that reach the model are the
    // ones applied by hand below.
    world.daemon.setAnswering(false);
    const TrafficReport::Addresses addresses{.day = "2026-12-17",
                                             .programs = {{"/usr/bin/curl", {{"192.0.2.1", {{"direct", 9}}}}}}};
    Stores<std::string> spans(model().trafficAddressesSpan);

    world.bridge->loadAddresses(TrafficReport::Span::days(7));
    world.bridge->loadAddresses(TrafficReport::Span::months(12));
    ASSERT_TRUE(world.callsArrive(2));
    const auto calls = world.daemon.calls();
    // Compared as sets because the two calls may arrive in either order. The span travels as text:
    // 7 days as "7", 12 months as "12m".
    EXPECT_EQ(std::set(calls.begin(), calls.end()), (std::set<testsupport::FakeFilterDaemon::Call>{
                                                        {addressesCall, {std::string("7")}},
                                                        {addressesCall, {std::string("12m")}}}));
    // The first request's reply, even when it comes first, is stale.
    world.bridge->applyAddresses(addresses, "7");
    EXPECT_TRUE(spans.values.empty());
    EXPECT_EQ(model().trafficAddressesVersion, 0);
    world.bridge->applyAddresses(addresses, "12m");
    EXPECT_EQ(spans.values, std::vector<std::string>{"12m"});
    EXPECT_EQ(model().trafficAddresses.get(), addresses);
    // The version goes up by one for a real change of addresses, here from 0 to 1.
    EXPECT_EQ(model().trafficAddressesVersion, 1);

    world.bridge->applyAddresses(addresses, "12m");
    world.bridge->applyAddresses(std::nullopt, "12m");
    EXPECT_EQ(model().trafficAddressesVersion, 1) << "equal addresses, or none, keep the version";
    EXPECT_EQ(spans.values.size(), 1u);
}

// Rows are sorted by sent plus received, largest first, and ties keep the daemon's order. The
// totals here are 10, 8, 10, the limit and 10, so the addresses come out as 4, 1, 3, 5, 2.
TEST_F(TrafficFetchTest, OpenConnectionsLargestFirstInTheDaemonsOrderOtherwise) {
    // Twice this value does not fit in 64 bits. A sum that wrapped round would be -2 and put the
    // busiest connection last.
    const int64_t most = std::numeric_limits<int64_t>::max();
    TrafficReport report{
        .open = {connection("192.0.2.1", 10, 0), connection("192.0.2.2", 4, 4, Route::directSignIn),
                 connection("192.0.2.3", 0, 10, Route::secureServer), connection("192.0.2.4", most, most),
                 connection("192.0.2.5", 5, 5, Route::proxy)},
        .today = TrafficReport::Day{.day = "2026-12-17", .secure = 700, .direct = most},
    };
    // Only the first record gets an id and a country, so finding both in row 1 shows that a
    // record's fields stay together through the sort.
    report.open[0].id = platform::UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    report.open[0].country = "DE";
    world.daemon.script(connectionsCall, jsonReply(report));
    Stores<std::vector<ConnectionRecord>> stores(model().connections);

    world.bridge->loadConnections();
    ASSERT_TRUE(world.time.settleUntil([&] { return !model().connections.get().empty(); }));
    const auto& rows = model().connections.get();
    ASSERT_EQ(rows.size(), 5u);
    const std::vector<std::string> order{rows[0].address, rows[1].address, rows[2].address, rows[3].address,
                                         rows[4].address};
    EXPECT_EQ(order, (std::vector<std::string>{"192.0.2.4", "192.0.2.1", "192.0.2.3", "192.0.2.5", "192.0.2.2"}));
    EXPECT_EQ(rows[0].sent, most) << "a total past the 64-bit limit saturates";
    EXPECT_EQ(rows[1].flow, report.open[0].id);
    EXPECT_EQ(rows[1].country, "DE");
    // Compared with the same lookup rather than a fixed name, so the result does not depend on
    // what the machine calls this program.
    EXPECT_EQ(rows[1].app, AppNames::found("/usr/bin/curl").name);
    EXPECT_EQ(rows[2].route, ConnectionRecord::Route::secureServer);
    EXPECT_EQ(rows[4].route, ConnectionRecord::Route::directSignIn);
    // Today's totals come in the same report as the open connections, so one load sets both.
    EXPECT_EQ(model().sentSecureToday.get(), 700);
    EXPECT_EQ(model().sentDirectToday.get(), most);

    world.bridge->applyConnections(report);
    world.bridge->applyConnections(std::nullopt);
    EXPECT_EQ(stores.values.size(), 1u) << "equal rows, or none, are not stored again";
}

// The daemon's answer decides: a refusal changes nothing and asks nothing, while a success empties
// the model and loads everything again.
TEST_F(TrafficFetchTest, ClearingEmptiesOnlyWhenTheDaemonDid) {
    const std::vector days{day("2026-12-17", 5)};
    model().traffic = days;
    model().trafficMonths = days;
    model().trafficSelected = platform::Date{1000};
    model().trafficAddresses = TrafficReport::Addresses{.day = "2026-12-17"};
    model().trafficPeriod = TrafficPeriod::month;
    // Read after the setup, so the checks below count only what the clearing itself adds.
    const int64_t version = model().trafficAddressesVersion;

    world.bridge->trafficCleared(false);
    EXPECT_EQ(model().traffic.get(), days);
    EXPECT_EQ(model().trafficSelected.get(), platform::Date{1000});
    EXPECT_EQ(model().trafficAddressesVersion, version);
    EXPECT_EQ(world.daemon.calls().size(), 0u);

    world.daemon.script(clearCall, {true});
    world.bridge->clearTraffic();
    // The addresses are asked for only after the daemon has confirmed, so this call shows that the
    // reply was handled.
    ASSERT_TRUE(world.time.settleUntil([&] { return world.callsOf(addressesCall) == 1; }));
    EXPECT_TRUE(model().traffic.get().empty());
    EXPECT_TRUE(model().trafficMonths.get().empty());
    EXPECT_EQ(model().trafficSelected.get(), std::nullopt);
    EXPECT_EQ(model().trafficAddresses.get(), TrafficReport::Addresses{});
    EXPECT_EQ(model().trafficAddressesVersion, version + 1);
    // Four calls in all: the clearing, then days, months and addresses. Waiting for them first
    // makes the counts below final.
    world.fence(4);
    EXPECT_EQ(world.callsOf(daysCall), 1u);
    EXPECT_EQ(world.callsOf(monthsCall), 1u);
    EXPECT_EQ(world.bridge->askedAddressSpan, "30") << "the period's span";
}

TEST_F(TrafficFetchTest, TheConfirmationAsksBeforeClearing) {
    const Alert alert = world.bridge->makeClearTrafficAlert();
    EXPECT_EQ(alert.message, "Clear the traffic statistics?");
    EXPECT_EQ(alert.informativeText, "All records will be deleted with no way to restore them.");
    ASSERT_EQ(alert.buttons.size(), 2u);
    EXPECT_EQ(alert.buttons[0].title, "Clear");
    EXPECT_TRUE(alert.buttons[0].destructive);
    EXPECT_TRUE(alert.buttons[1].cancel);
}

// Opening the page makes two calls, and each fence adds one of its own to the total. The expected
// totals therefore run on: 2 at opening, then 3 + 1 for a tick that loads, then 5 + 1 for the
// next. A tick without a load gets no + 1.
class WatchConnectionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        world.bridge->showSettings(SettingsPage::connections);
        // The programs asked on opening, and the first load.
        world.fence(2);
        window = world.windows.last;
    }

    size_t loads() const { return world.callsOf(connectionsCall); }

    // Two seconds on, and every call they made arrived.
    void tick(size_t expectedTotal) {
        // The clock moves first so that a due timer fires. Its call travels on its own, and only
        // the fence makes it safe to count.
        world.time.advance(2.0);
        world.fence(expectedTotal);
    }

    BridgeWorld world;
    FakeSettingsWindow* window = nullptr;
};

TEST_F(WatchConnectionsTest, LoadsEveryTwoSecondsWhileTheWindowShowsThePage) {
    EXPECT_EQ(loads(), 1u);
    tick(3 + 1);
    EXPECT_EQ(loads(), 2u);
    tick(5 + 1);
    EXPECT_EQ(loads(), 3u);

    // The timer is not cancelled by the change of page. Its next tick finds another page, loads
    // nothing and ends the watch.
    window->navigation().page = SettingsPage::filter;
    tick(7);
    EXPECT_EQ(loads(), 3u);
    EXPECT_FALSE(world.bridge->connectionsTimer.has_value()) << "another page stops the watch at its next tick";
}

// Covered and closed differ: a covered window only skips the load and resumes when exposed, while
// a closed one ends the timer.
TEST_F(WatchConnectionsTest, ACoveredWindowSkipsTicksAndAClosedOneStops) {
    window->exposed = false;
    tick(3);
    tick(4);
    EXPECT_EQ(loads(), 1u);
    EXPECT_TRUE(world.bridge->connectionsTimer.has_value()) << "a covered window keeps the watch";
    window->exposed = true;
    tick(5 + 1);
    EXPECT_EQ(loads(), 2u);

    window->navigation().shown = false;
    window->visible = false;
    tick(7);
    EXPECT_EQ(loads(), 2u);
    EXPECT_FALSE(world.bridge->connectionsTimer.has_value());
}

// Starting a watch loads at once, so there are two loads before the tick and three after it. A
// timer left over from the first watch would make it four.
TEST_F(WatchConnectionsTest, EachWatchReplacesTheLast) {
    world.bridge->watchConnections();
    world.fence(3 + 1);
    tick(5 + 1);
    EXPECT_EQ(loads(), 3u) << "one timer ticks, not two";
}

}  // namespace
}  // namespace fenwarden::testing
