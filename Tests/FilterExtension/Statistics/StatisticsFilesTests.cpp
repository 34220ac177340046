/*
 * Exercises the statistics against real files: which stored days, months and addresses a report
 * shows, how old day files are folded into month files, and what is left after clear(). Tests
 * write their starting files, open the statistics with start(), and use send() to cause the first
 * report, which also queues the tidy. time.settle() must come before looking at the folder,
 * because the disk work runs on a queue. Dates are chosen against the fixture's clock, noon on 5
 * March 2024. The last two tests hold that queue inside a write while a second thread clears.
 */
#include <condition_variable>
#include <thread>

#include "FilterExtension/Statistics/StatisticsRecords.h"
#include "StatisticsFixture.h"
#include "Support/Numbered.h"

namespace statisticstest {
namespace {

using namespace fenwarden;
using Span = TrafficReport::Span;
using StatisticsFiles = StatisticsTest;
using testsupport::numbered;

// Keeps the totals and the "app" entry in step, and leaves out a route with 0 bytes. Tests compare
// whole records, and an extra entry of 0 would make otherwise equal days differ.
TrafficReport::Day dayRecord(const std::string& name, int64_t secure, int64_t direct = 0) {
    TrafficReport::Day day = emptyDay(name);
    day.secure = secure;
    day.direct = direct;
    if (secure > 0) day.programs["app"]["secure"] = secure;
    if (direct > 0) day.programs["app"]["direct"] = direct;
    return day;
}

TrafficReport::Addresses addressRecord(const std::string& name, const std::string& address, int64_t bytes) {
    TrafficReport::Addresses addresses = emptyAddresses(name);
    addresses.programs["app"][address]["secure"] = bytes;
    return addresses;
}

std::vector<std::string> dayNames(const std::vector<TrafficReport::Day>& days) {
    std::vector<std::string> names;
    for (const auto& day : days) names.push_back(day.day);
    return names;
}

// Sorted because a directory is listed in no fixed order. Subfolders are listed too, so "months"
// appears among the files. The order is by character: "2024-02-05.json" comes before
// "2024-1-05.json".
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Until the other thread's clear() has emptied today's records; it then
// waits for the disk queue, which the caller is holding.
void waitForClearToBegin(OpenConnections& statistics) {
    while (statistics.report().today.secure != 0) std::this_thread::yield();
}

TEST_F(StatisticsFiles, DaysAreThePreviousDaysWithFilesThenToday) {
    // 5 February is 29 days before today and 4 February is 30, so they stand on either side of the
    // limit of 30 days with today included.
    for (const char* name : {"2024-02-04", "2024-02-05", "2024-03-01", "2024-03-04"}) {
        writeFile(traffic / (std::string(name) + ".json"), dayRecord(name, 1));
    }
    writeFile(traffic / "2024-03-02.json", dayRecord("2024-03-03", 1));  // names another day
    auto& statistics = start();
    // Today is listed only once something has been counted, and days(0) asks for no earlier day,
    // so nothing is left to return.
    EXPECT_TRUE(statistics.days(0).empty());
    send(1, connection("app", "a", Route::secure), 100);

    EXPECT_EQ(dayNames(statistics.days(0)), std::vector<std::string>{"2024-03-05"});
    // The count includes today: 4 days run from 2 to 5 March. That leaves out 1 March and takes in
    // the 2 March file, which is passed over because the record inside names 3 March.
    EXPECT_EQ(dayNames(statistics.days(4)), (std::vector<std::string>{"2024-03-04", "2024-03-05"}));
    // A request for 45 days gets no more than 30, so it starts at 5 February and the file of 4
    // February stays out.
    EXPECT_EQ(dayNames(statistics.days(45)),
              (std::vector<std::string>{"2024-02-05", "2024-03-01", "2024-03-04", "2024-03-05"}));

    time.clock().setNow(localDate(2024, 3, 6, 0, 1));
    EXPECT_TRUE(statistics.days(1).empty()) << "nothing counted yet on the new day";
}

TEST_F(StatisticsFiles, MonthsAddThisMonthsDaysAndToday) {
    // Twelve months ending in March 2024 begin with April 2023, so this one is too old to be
    // shown. The December record is recent enough, but is left out because it holds no bytes.
    writeFile(traffic / "months" / "2023-03.json", dayRecord("2023-03", 11));
    writeFile(traffic / "months" / "2023-12.json", dayRecord("2023-12", 0));
    writeFile(traffic / "months" / "2024-01.json", dayRecord("2024-01", 10));
    writeFile(traffic / "2024-02-04.json", dayRecord("2024-02-04", 1000));  // not folded yet
    writeFile(traffic / "2024-02-20.json", dayRecord("2024-02-20", 0, 3));
    writeFile(traffic / "2024-03-01.json", dayRecord("2024-03-01", 5));
    auto& statistics = start();
    EXPECT_EQ(statistics.months(), (std::vector<TrafficReport::Day>{dayRecord("2024-01", 10), dayRecord("2024-02", 0, 3),
                                                                    dayRecord("2024-03", 5)}))
        << "a day beyond the 30 kept shows nowhere until it is folded";

    send(1, connection("app", "a", Route::secure), 100);  // the first report tidies
    // Lets the queued tidy fold 4 February into its month file. February then has two sources:
    // 1000 secure bytes from the month file and 3 direct bytes from the day file of 20 February,
    // which is still within the 30 days.
    time.settle();
    auto months = statistics.months();
    ASSERT_EQ(dayNames(months), (std::vector<std::string>{"2024-01", "2024-02", "2024-03"}));
    EXPECT_EQ(months[1].secure, 1000);
    EXPECT_EQ(months[1].direct, 3);
    EXPECT_EQ(months[2].secure, 105);
    // The 150 is the connection's total so far, not an addition to the 100 already sent. Today
    // therefore holds 150, and with the 5 bytes of 1 March the month comes to 155.
    statistics.count(flow(1), 150, 0, false);
    EXPECT_EQ(statistics.months().back().secure, 155) << "today is added on every call";

    statistics.clear();
    EXPECT_TRUE(statistics.months().empty()) << "no cache outlives a clear";
}

TEST_F(StatisticsFiles, TidyFoldsOldDaysIntoMonthsOnce) {
    TrafficReport::Day tenth = dayRecord("2024-01-10", 10, 1);
    // Hours belong to single days. The January record expected below has none, so folding has to
    // drop them, while the program's file is carried over.
    tenth.secureHours = std::vector<int64_t>(24, 0);
    tenth.files = std::map<std::string, TrafficReport::ProgramFile>{{"app", {"/usr/bin/app", std::nullopt}}};
    writeFile(traffic / "2024-01-10.json", tenth);
    writeFile(traffic / "2024-01-10.addresses.json", addressRecord("2024-01-10", "a", 10));
    writeFile(traffic / "2024-01-11.json", dayRecord("2024-01-11", 20));
    writeFile(traffic / "2024-02-04.json", dayRecord("2024-02-04", 30));
    writeFile(traffic / "2024-02-05.json", dayRecord("2024-02-05", 40));  // the 29th day back stays
    writeFile(traffic / "2023-02-20.json", dayRecord("2023-02-20", 50));  // beyond the twelve months
    writeFile(traffic / "months" / "2023-03.json", dayRecord("2023-03", 60));
    writeFile(traffic / "months" / "2023-04.json", dayRecord("2023-04", 70));
    // Neither this name nor 2024-1-05.json has the form of a day file, so the tidy must leave both
    // where they are.
    writeFile(traffic / "notes.json", std::string("kept"));
    writeFile(traffic / "2024-1-05.json", std::string("kept"));

    // Each pass opens new statistics, whose first report tidies again. The second pass finds 10
    // January back in the folder although the month already counts it, and must remove the file
    // without adding its bytes again.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        start();
        send(1, connection("app", "a", Route::secure), 1);
        time.settle();
        // Today has no file yet: the clock does not move in this test, and a single report at the
        // start writes no snapshot.
        EXPECT_EQ(namesIn(traffic), (std::vector<std::string>{"2024-02-05.json", "2024-1-05.json", "months",
                                                              "notes.json"}));
        // 2023-03 is gone because it fell out of the twelve months. The day of 20 February 2023
        // was older still, so it was deleted without getting a month file.
        EXPECT_EQ(namesIn(traffic / "months"), (std::vector<std::string>{"2023-04.json", "2024-01.addresses.json",
                                                                         "2024-01.json", "2024-02.json"}));
        // The secure bytes are 10 from 10 January plus 20 from 11 January, and the 1 direct byte
        // comes from the first of them.
        TrafficReport::Day january = dayRecord("2024-01", 30, 1);
        january.programs["app"]["secure"] = 30;
        january.files = tenth.files;
        // The list of folded days is what makes a repeated pass harmless: a day named here is not
        // added again.
        january.merged = std::vector<std::string>{"2024-01-10", "2024-01-11"};
        EXPECT_EQ(readFile<TrafficReport::Day>(traffic / "months" / "2024-01.json"), january);
        auto januaryAddresses = addressRecord("2024-01", "a", 10);
        januaryAddresses.merged = january.merged;
        EXPECT_EQ(readFile<TrafficReport::Addresses>(traffic / "months" / "2024-01.addresses.json"), januaryAddresses);
        EXPECT_EQ(readFile<TrafficReport::Day>(traffic / "months" / "2024-02.json")->merged,
                  std::vector<std::string>{"2024-02-04"});

        // As if removing a folded day had failed.
        writeFile(traffic / "2024-01-10.json", tenth);
    }

    // Unlike the tidy, clear() empties the traffic folder altogether, including the files whose
    // names it does not use.
    statistics->clear();
    EXPECT_EQ(namesIn(traffic), std::vector<std::string>{});
}

TEST_F(StatisticsFiles, AFailedMonthWriteLeavesTheDaysForTheNextPass) {
    writeFile(traffic / "2024-01-10.json", dayRecord("2024-01-10", 10));
    writeFile(traffic / "2024-01-10.addresses.json", addressRecord("2024-01-10", "a", 10));
    // With a plain file in the place of the folder, no month file can be written beneath it. The
    // day files are then the only copy of their bytes and must survive the pass.
    writeFile(traffic / "months", std::string("a file where the folder belongs"));
    start();
    send(1, connection("app", "a", Route::secure), 1);
    time.settle();
    EXPECT_TRUE(fs::exists(traffic / "2024-01-10.json"));
    EXPECT_TRUE(fs::exists(traffic / "2024-01-10.addresses.json"));

    // Sets up the state after a pass that stored the month's addresses but not its totals. Each of
    // the two month files keeps its own list of folded days, so the next pass adds the 10 bytes to
    // the totals, leaves the addresses at 10 instead of 20, and removes both day files.
    fs::remove(traffic / "months");
    writeFile(traffic / "months" / "2024-01.addresses.json",
              [] {
                  auto folded = addressRecord("2024-01", "a", 10);
                  folded.merged = std::vector<std::string>{"2024-01-10"};
                  return folded;
              }());
    start();
    send(1, connection("app", "a", Route::secure), 1);
    time.settle();
    EXPECT_FALSE(fs::exists(traffic / "2024-01-10.json"));
    EXPECT_EQ(readFile<TrafficReport::Day>(traffic / "months" / "2024-01.json")->secure, 10);
    EXPECT_EQ(readFile<TrafficReport::Addresses>(traffic / "months" / "2024-01.addresses.json")->programs,
              addressRecord("2024-01", "a", 10).programs)
        << "addresses folded by an earlier pass are not folded again";
}

TEST_F(StatisticsFiles, AddressSpans) {
    writeFile(traffic / "months" / "2024-01.addresses.json", addressRecord("2024-01", "m", 5));
    writeFile(traffic / "2024-02-10.addresses.json", addressRecord("2024-02-10", "x", 2));
    writeFile(traffic / "2024-03-04.addresses.json", addressRecord("2024-03-04", "y", 3));
    auto& statistics = start();
    send(1, connection("app", "z", Route::secure), 100);
    // A day reads only its own file, so 15 January is empty although January has a month file. A
    // month joins its month file, its day files and today, as the February and March cases show.
    // days(2) is 4 and 5 March, and months(2) drops January.
    const struct {
        Span span;
        std::map<std::string, int64_t> addresses;
    } cases[] = {
        {Span::day("2024-01-15"), {}},
        {Span::day("2024-03-05"), {{"z", 100}}},
        {Span::day("2024-03-04"), {{"y", 3}}},
        {Span::days(2), {{"y", 3}, {"z", 100}}},
        {Span::month("2024-01"), {{"m", 5}}},
        {Span::month("2024-03"), {{"y", 3}, {"z", 100}}},
        {Span::months(3), {{"m", 5}, {"x", 2}, {"y", 3}, {"z", 100}}},
        {Span::months(2), {{"x", 2}, {"y", 3}, {"z", 100}}},
    };
    for (int round = 0; round < 2; ++round) {  // the second from the caches
        for (const auto& example : cases) {
            SCOPED_TRACE(example.span.key());
            const auto reply = statistics.addresses(example.span);
            // The reply carries today's name whatever the span, and never the list of folded days.
            EXPECT_EQ(reply.day, "2024-03-05");
            EXPECT_FALSE(reply.merged);
            std::map<std::string, int64_t> addresses;
            if (reply.programs.contains("app")) {
                for (const auto& [address, routes] : reply.programs.at("app")) addresses[address] = routes.at("secure");
            }
            EXPECT_EQ(addresses, example.addresses);
        }
    }
}

TEST_F(StatisticsFiles, SpansAreCappedButASingleDayIsNot) {
    auto addresses = [](const std::string& day, int from, int count) {
        TrafficReport::Addresses record = emptyAddresses(day);
        for (int i = from; i < from + count; ++i) record.programs["app"][numbered("h", i)]["direct"] = i + 1;
        return record;
    };
    // The three files name 40000 different addresses. h0 is in two of them with 1 byte each, so
    // its 2 bytes make it the smallest, while h39999 has 40000 bytes. The sum keeps the 29999
    // largest and adds the rest up under "*", which fills the limit of 30000.
    writeFile(traffic / "2024-03-01.addresses.json", addresses("2024-03-01", 0, 20000));
    writeFile(traffic / "2024-03-02.addresses.json", addresses("2024-03-02", 20000, 20000));
    writeFile(traffic / "2024-03-03.addresses.json", addresses("2024-03-03", 0, 30001));
    auto& statistics = start();

    const auto month = statistics.addresses(Span::days(30)).programs.at("app");
    EXPECT_EQ(month.size(), 30000u);
    EXPECT_TRUE(month.contains("*"));
    EXPECT_TRUE(month.contains("h39999"));
    EXPECT_FALSE(month.contains("h0"));
    // A single day is returned as it is stored, even with one address more than the limit.
    EXPECT_EQ(statistics.addresses(Span::day("2024-03-03")).programs.at("app").size(), 30001u);
}

TEST_F(StatisticsFiles, ClearSkipsASnapshotQueuedBeforeIt) {
    auto& statistics = start();
    send(1, connection("app", "a", Route::secure), 100);
    time.settle();

    std::mutex lock;
    std::condition_variable changed;
    bool entered = false, released = false;
    // Runs on the disk queue: it reports that a write has begun, then blocks until released. Once
    // `released` is set, later writes pass straight through.
    writer->setBeforeWrite([&](const fs::path&) {
        std::unique_lock guard(lock);
        entered = true;
        changed.notify_all();
        changed.wait(guard, [&] { return released; });
    });
    // The first snapshot's write holds the disk queue; the second waits behind it.
    time.clock().setNow(time.clock().now().adding(120));
    statistics.count(flow(1), 200, 0, false);
    {
        // The second snapshot may only be queued when the first is known to be inside its write,
        // otherwise the order of the two would be left to chance.
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return entered; });
    }
    time.clock().setNow(time.clock().now().adding(120));
    statistics.count(flow(1), 300, 0, false);

    // clear() waits for the disk queue, which stays blocked until this thread sets `released`.
    // Called from here it would never return.
    std::thread clearing([&] { statistics.clear(); });
    // Without this wait the queue could be released before clear() had begun, and the second
    // snapshot would be written after all.
    waitForClearToBegin(statistics);
    {
        // Changed under the lock so that the waiting write cannot test the flag and then miss the
        // notification.
        std::lock_guard guard(lock);
        released = true;
    }
    changed.notify_all();
    clearing.join();
    // Both names belong to the first snapshot, which was under way and ran to its end. The second,
    // with 300 bytes, was never written, and clear() then removed the files of the first.
    EXPECT_EQ(writer->written(), (std::vector<std::string>{"2024-03-05.json", "2024-03-05.addresses.json"}));
    EXPECT_EQ(namesIn(traffic), std::vector<std::string>{});
}

TEST_F(StatisticsFiles, ClearDuringATidyStopsItBeforeTheNextMonth) {
    // Both days are past the 30 kept and lie in different months, so the tidy has two month files
    // to write, January first.
    writeFile(traffic / "2024-01-10.json", dayRecord("2024-01-10", 10));
    writeFile(traffic / "2024-02-01.json", dayRecord("2024-02-01", 10));
    auto& statistics = start();
    std::thread clearing;
    writer->setBeforeWrite([&](const fs::path&) {
        // The hook runs for every write, but only the first may start the thread: assigning to a
        // std::thread that is still joinable ends the program.
        if (clearing.joinable()) return;
        clearing = std::thread([&] { statistics.clear(); });
        waitForClearToBegin(statistics);
    });
    send(1, connection("app", "a", Route::secure), 100);
    time.settle();
    // Joined only after settle(), when the hook has run and `clearing` holds a thread.
    clearing.join();
    EXPECT_EQ(writer->written(), std::vector<std::string>{"2024-01.json"});
    EXPECT_EQ(namesIn(traffic), std::vector<std::string>{});
}

}  // namespace
}  // namespace statisticstest
