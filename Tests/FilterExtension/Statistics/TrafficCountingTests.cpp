/*
 * Drives one OpenConnections through opened, count, wentDirectly, setCounting and closeAll, then
 * checks its report and the JSON files it leaves. The numbers given to count are running totals of
 * a flow, so a day grows only by the difference from the flow's highest totals so far. A flow must
 * be opened before its counts matter, and a route change affects only what is added afterwards.
 * Time moves only when a test moves the fixture's clock, and time.settle() comes before a test
 * looks at the list of files written.
 */
#include <sys/stat.h>

#include <limits>

#include "FilterExtension/Statistics/StatisticsRecords.h"
#include "StatisticsFixture.h"

namespace statisticstest {
namespace {

using namespace fenwarden;
using TrafficCounting = StatisticsTest;
constexpr int64_t most = std::numeric_limits<int64_t>::max();

// Returns a copy, so the result stays valid after the report it was found in is gone. Nothing is
// returned for a flow that was closed, dropped or not opened.
std::optional<TrafficReport::Connection> openConnection(OpenConnections& statistics, const platform::UUID& id) {
    for (const auto& connection : statistics.report().open) {
        if (connection.id == id) return connection;
    }
    return std::nullopt;
}

// Gives 0 both for a missing program and for a missing route, so an expected 0 does not show which
// of the two was absent.
int64_t programBytes(const TrafficReport::Day& day, const std::string& app, const std::string& route) {
    auto program = day.programs.find(app);
    if (program == day.programs.end()) return 0;
    auto bytes = program->second.find(route);
    return bytes == program->second.end() ? 0 : bytes->second;
}

TEST_F(TrafficCounting, CountsNeverGoBackAndClosedReportsEndTheConnection) {
    auto& statistics = start();
    statistics.opened(connection("app", "a.example", Route::secure), flow(1), time.clock().now());
    statistics.count(flow(1), 1000, 10, false);
    // 800 is below the 1000 already seen, so it adds nothing. The next report of 1500 and 20 adds
    // 500 and 10, which takes 1010 to 1520.
    statistics.count(flow(1), 800, 10, false);
    EXPECT_EQ(statistics.report().today.secure, 1010);
    EXPECT_EQ(openConnection(statistics, flow(1))->sent, 1000) << "the highest count stays";
    statistics.count(flow(1), 1500, 20, false);
    EXPECT_EQ(statistics.report().today.secure, 1520);

    // The totals are unchanged, so this adds no bytes; the last argument alone ends the
    // connection.
    statistics.count(flow(1), 1500, 20, true);
    EXPECT_FALSE(openConnection(statistics, flow(1)));
    statistics.count(flow(1), 5000, 20, false);
    statistics.count(flow(2), 5000, 20, false);
    EXPECT_EQ(statistics.report().today.secure, 1520) << "reports of flows not open are ignored";
}

// Negative totals count as nothing, and sums stop at the largest value instead of wrapping. The
// limit is reached within one report, by adding sent to received, and again when a second flow
// adds 100 to a full sum. The day, the program and the hour each have to hold.
TEST_F(TrafficCounting, ByteCountsSaturate) {
    auto& statistics = start();
    statistics.opened(connection("app", "a", Route::secure), flow(1), time.clock().now());
    statistics.count(flow(1), -5, std::numeric_limits<int64_t>::min(), false);
    EXPECT_EQ(statistics.report().today.secure, 0);
    statistics.count(flow(1), most, most, false);
    send(2, connection("app", "b", Route::secure), 100);
    const auto today = statistics.report().today;
    EXPECT_EQ(today.secure, most);
    EXPECT_EQ(programBytes(today, "app", "secure"), most);
    EXPECT_EQ(today.secureHours->at(12), most);
}

// A flow can be reported as going directly before it is opened, and the note then waits for the
// opening. The limit includes 15 seconds itself, and a connection that opens with the local route
// keeps it.
TEST_F(TrafficCounting, EarlyRoutesApplyWithinFifteenSecondsToSecureConnections) {
    const struct {
        double openedAfter;
        Route opens;
        Route expected;
    } cases[] = {
        {10, Route::secure, Route::directListed},
        {15, Route::secure, Route::directListed},
        {20, Route::secure, Route::secure},
        {10, Route::local, Route::local},
    };
    auto& statistics = start();
    uint32_t id = 0;
    for (const auto& example : cases) {
        ++id;
        statistics.wentDirectly(flow(id), Route::directListed, time.clock().now());
        time.advance(example.openedAfter);
        statistics.opened(connection("app", "a", example.opens), flow(id), time.clock().now());
        EXPECT_EQ(openConnection(statistics, flow(id))->route, example.expected) << example.openedAfter;
        // Closing frees the flow's identifier for a second opening. The clock has not moved since
        // the first one, so in the 10 second cases age cannot explain why the note is gone. In the
        // local case the note is used up although it changed nothing.
        statistics.count(flow(id), 0, 0, true);
        statistics.opened(connection("app", "a", Route::secure), flow(id), time.clock().now());
        EXPECT_EQ(openConnection(statistics, flow(id))->route, Route::secure) << "a note is used once";
    }
}

TEST_F(TrafficCounting, GoingDirectlyMovesOnlySecureConnectionsAndOnlyLaterBytes) {
    auto& statistics = start();
    send(1, connection("app", "a", Route::secure), 100);
    send(2, connection("app", "b", Route::directListed), 100);
    // Flow 1 keeps its first 100 bytes under secure, and the 200 up to its next total of 300 go to
    // directSignIn. Flow 2 is already on a direct route, so all its 300 bytes stay under
    // directListed.
    statistics.wentDirectly(flow(1), Route::directSignIn, time.clock().now());
    statistics.wentDirectly(flow(2), Route::direct, time.clock().now());
    statistics.count(flow(1), 300, 0, false);
    statistics.count(flow(2), 300, 0, false);
    const auto today = statistics.report().today;
    EXPECT_EQ(today.secure, 100);
    EXPECT_EQ(programBytes(today, "app", "directSignIn"), 200);
    EXPECT_EQ(programBytes(today, "app", "directListed"), 300);
    EXPECT_EQ(programBytes(today, "app", "direct"), 0);
}

TEST_F(TrafficCounting, The257thEarlyNoteDropsTheEarliest) {
    auto& statistics = start();
    for (uint32_t id = 1; id <= 257; ++id) {
        statistics.wentDirectly(flow(id), Route::direct, time.clock().now());
        // Gives each note its own time, so that the earliest is well defined. All 257 steps take
        // 2.57 seconds, far less than the 15 a note lasts, so flow 1 can lose its note only to the
        // limit of 256.
        time.advance(0.01);
    }
    statistics.opened(connection("app", "a", Route::secure), flow(1), time.clock().now());
    statistics.opened(connection("app", "a", Route::secure), flow(2), time.clock().now());
    EXPECT_EQ(openConnection(statistics, flow(1))->route, Route::secure);
    EXPECT_EQ(openConnection(statistics, flow(2))->route, Route::direct);
}

TEST_F(TrafficCounting, The3001stConnectionDropsTheEarliestOpened) {
    auto& statistics = start();
    const platform::Date at = time.clock().now();
    for (uint32_t id = 1; id <= 3001; ++id) {
        // Flow 500 was opened first, though not the first to be recorded.
        auto made = connection("app", "a", Route::secure);
        // Flow 500 gets the earliest opening time and the others follow by their number, so
        // dropping by order of recording would remove flow 1 instead.
        made.opened = id == 500 ? at : at.adding(id);
        statistics.opened(made, flow(id), at);
    }
    EXPECT_EQ(statistics.report().open.size(), 3000u);
    // Each flow counts its own number of bytes, so the sum tells which flows are still open: 3002
    // without flow 500, 3502 with it.
    for (uint32_t id : {1u, 500u, 3001u}) statistics.count(flow(id), id, 0, false);
    EXPECT_EQ(statistics.report().today.secure, 1 + 3001);
}

TEST_F(TrafficCounting, RoutesOutsideTheTunnelAndDirectGroupsCountOnlyByProgram) {
    auto& statistics = start();
    send(1, connection("app", "proxy.example", Route::proxy, "DE"), 500);
    send(2, connection("server", "vpn.example", Route::secureServer, "DE"), 500);
    send(3, connection("printer", "192.168.1.2", Route::local), 500);
    // Comparing the whole day also catches bytes that land in a total, an hour or a group. The
    // proxy's 500 bytes are expected nowhere, not even under their program.
    TrafficReport::Day expected = emptyDay("2024-03-05");
    expected.programs = {{"server", {{"secureServer", 500}}}, {"printer", {{"local", 500}}}};
    EXPECT_EQ(statistics.report().today, expected);
    EXPECT_EQ(statistics.addresses(TrafficReport::Span::days(1)), emptyAddresses("2024-03-05"));
}

// The switches of the configuration: bytes that pass while a switch is off
// are never counted later.
TEST_F(TrafficCounting, SwitchesStopCountingAndSaveWhatWasCounted) {
    auto& statistics = start();
    send(1, connection("app", "a", Route::secure, "DE"), 100);
    // Both switches are already on, so nothing changes and there is nothing to save. The first
    // argument switches all counting, the second only the counts by address.
    EXPECT_FALSE(statistics.setCounting(true, true));

    auto snapshot = statistics.setCounting(true, false);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->day.secure, 100);
    ASSERT_TRUE(snapshot->addresses);
    EXPECT_EQ(snapshot->addresses->programs["app"]["a"]["secure"], 100);
    statistics.save(*snapshot);
    // The day takes the 50 new bytes, while the addresses stay at the 100 they had when their
    // switch went off.
    statistics.count(flow(1), 150, 0, false);
    EXPECT_EQ(statistics.report().today.secure, 150);
    EXPECT_EQ(statistics.addresses(TrafficReport::Span::days(1)).programs["app"]["a"]["secure"], 100);
    EXPECT_FALSE(statistics.setCounting(true, true)) << "switching on saves nothing";

    EXPECT_TRUE(statistics.setCounting(false, true)) << "switched off with counts unsaved";
    // The total of 400 is remembered though not counted. The later 410 therefore adds 10 to the
    // day's 150; without that memory it would add 260.
    statistics.count(flow(1), 400, 0, false);
    EXPECT_FALSE(statistics.setCounting(false, false));
    statistics.setCounting(true, true);
    statistics.count(flow(1), 410, 0, false);
    EXPECT_EQ(statistics.report().today.secure, 160);

    statistics.closeAll();
    EXPECT_EQ(readFile<TrafficReport::Day>(traffic / "2024-03-05.json"), statistics.report().today);
    EXPECT_TRUE(statistics.report().open.empty());
}

TEST_F(TrafficCounting, SavesComeEveryTwoMinutesWhileCounting) {
    auto& statistics = start();
    send(1, connection("app", "a", Route::secure), 100);
    time.advance(119);
    statistics.count(flow(1), 200, 0, false);
    time.settle();
    EXPECT_EQ(writer->written(), std::vector<std::string>{});
    time.advance(1);
    // The save falls due at 120 seconds. The file must hold 300, so the report that brings the
    // save about is itself included.
    statistics.count(flow(1), 300, 0, false);
    time.settle();
    EXPECT_EQ(writer->written(), (std::vector<std::string>{"2024-03-05.json", "2024-03-05.addresses.json"}));
    EXPECT_EQ(readFile<TrafficReport::Day>(traffic / "2024-03-05.json")->secure, 300);
}

TEST_F(TrafficCounting, TheFirstReportAfterMidnightSavesTheDayAndTidiesAfterIt) {
    TrafficReport::Day old = emptyDay("2024-01-10");
    old.secure = 7;
    // An old day is folded into the file of its month, so the first tidy writes 2024-01.json.
    writeFile(traffic / "2024-01-10.json", old);
    time.clock().setNow(localDate(2024, 3, 5, 23, 59));
    auto& statistics = start();
    send(1, connection("app", "a", Route::secure, "DE"), 100);
    time.settle();
    const auto firstTidy = writer->written();
    EXPECT_EQ(firstTidy, (std::vector<std::string>{"2024-01.json"})) << "the first report after start tidies";

    // From 23:59 this leads to 00:01 on 6 March. The report must already show the new day, with
    // the connection still open across midnight.
    time.advance(120);
    const auto report = statistics.report();
    EXPECT_EQ(report.today, emptyDay("2024-03-06")) << "nothing counted yet today";
    EXPECT_EQ(report.open.size(), 1u);

    // The record inside still names 2024-01-10, yet the tidy is expected to write 2024-02.json:
    // the file's name decides the month.
    writeFile(traffic / "2024-02-04.json", old);  // 30 days before 5 March, folded tomorrow
    statistics.count(flow(1), 150, 0, false);
    time.settle();
    auto written = writer->written();
    // Leaves out the writes of the first tidy, so that the order after midnight can be checked
    // alone: the finished day's two files first, then the month.
    written.erase(written.begin(), written.begin() + ptrdiff_t(firstTidy.size()));
    EXPECT_EQ(written, (std::vector<std::string>{"2024-03-05.json", "2024-03-05.addresses.json", "2024-02.json"}));
    EXPECT_EQ(readFile<TrafficReport::Day>(traffic / "2024-03-05.json")->secure, 100);
    EXPECT_EQ(statistics.report().today.secure, 50);
    EXPECT_EQ(statistics.report().today.day, "2024-03-06");
}

TEST_F(TrafficCounting, HoursFollowTheLocalClockThroughA25HourDay) {
    time.clock().setNow(utcDate(2024, 10, 27, 0, 30));  // 02:30 summer time
    auto& statistics = start();
    send(1, connection("app", "a", Route::direct), 1);
    // The next full hour is 02:00 standard time, an hour of the same number.
    time.advance(3600);  // 02:30 standard time
    // Both hours numbered 2 share one entry, which gets 1 byte before the clock goes back and 2
    // after it. The 4 bytes from 3 to 7 arrive at 03:00 and belong to the next entry.
    statistics.count(flow(1), 3, 0, false);
    time.advance(1800);  // 03:00
    statistics.count(flow(1), 7, 0, false);
    auto hours = statistics.report().today.directHours;
    ASSERT_TRUE(hours);
    EXPECT_EQ(hours->at(2), 3);
    EXPECT_EQ(hours->at(3), 4);
}

TEST_F(TrafficCounting, ClearKeepsOpenConnectionsAndTheirCounts) {
    auto& statistics = start();
    send(1, connection("app", "a", Route::secure), 1000);
    // Clearing empties the day but not the totals remembered for each flow. Otherwise the report
    // of 1500 below would count the first 1000 bytes a second time, instead of adding 500.
    statistics.clear();
    EXPECT_EQ(statistics.report().today, emptyDay("2024-03-05"));
    EXPECT_EQ(openConnection(statistics, flow(1))->sent, 1000);
    statistics.count(flow(1), 1500, 0, false);
    EXPECT_EQ(statistics.report().today.secure, 500);
}

TEST_F(TrafficCounting, ProgramPathsThatAreNoUTF8AreSavedWithReplacement) {
    auto& statistics = start();
    // A \x escape takes in every hex digit that follows, so the text after \xfe must not start
    // with a digit or a letter from a to f.
    const std::string path = "/opt/\xff\xfeprogram";
    send(1, connection(path, "a", Route::secure), 100);
    statistics.closeAll();
    const auto saved = readFile<TrafficReport::Day>(traffic / "2024-03-05.json");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->secure, 100);
    // Each of the two invalid bytes becomes one replacement character in the file.
    EXPECT_EQ(saved->programs.begin()->first, "/opt/\uFFFD\uFFFDprogram");
    EXPECT_EQ(statistics.report().today.programs.begin()->first, path) << "kept as given in memory";
}

TEST_F(TrafficCounting, StartReadsTodaysFilesAndMakesAPrivateFolder) {
    TrafficReport::Day day = emptyDay("2024-03-05");
    day.direct = 42;
    writeFile(traffic / "2024-03-05.json", day);
    // An addresses file that cannot be read as a record leaves the addresses empty and does not
    // disturb the day read beside it.
    writeFile(traffic / "2024-03-05.addresses.json", std::string("not a record"));
    auto& statistics = start();
    EXPECT_EQ(statistics.report().today, day);
    EXPECT_EQ(statistics.addresses(TrafficReport::Span::days(1)), emptyAddresses("2024-03-05"));
    struct stat status {};
    ASSERT_EQ(stat(traffic.c_str(), &status), 0);
    // The mask keeps the set-user, set-group and sticky bits as well, so those must be clear too.
    EXPECT_EQ(status.st_mode & 07777, 0700u);

    // Without a folder the counts live in memory only, and the day must still be listed after
    // closeAll.
    OpenConnections inMemory(std::nullopt, *writer, true, true);
    inMemory.opened(connection("app", "a", Route::secure), flow(1), time.clock().now());
    inMemory.count(flow(1), 10, 0, false);
    inMemory.closeAll();
    EXPECT_EQ(inMemory.days(30).size(), 1u);
}

}  // namespace
}  // namespace statisticstest
