/*
 * Checks the log of blocked connections, kept as one file of JSON lines per local day. Appended
 * events wait in memory, merge with repeats, and reach the file after a delay or once enough are
 * waiting; reading merges again across files, and today's blocks are counted as well. The fixture
 * fixes the time zone and drives the clock by hand, so a test decides when a flush is due. Other
 * tests write day files directly and check how the log reads, trims, prunes or clears them.
 */
#include "FenwardenFilter/FilterBase/BlockLog.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Storage/Files.h"
#include "Platform/Data/JSON.h"
#include "Platform/Logging/LogCapture.h"
#include "Platform/Dispatch/ManualTimeScope.h"
#include "Support/FileSizeLimit.h"
#include "Support/Numbered.h"
#include "Support/TimeZoneScope.h"

namespace fs = std::filesystem;
using fenwarden::BlockLog;
using fenwarden::FilterEvent;
using fenwarden::StateFolder;
using testsupport::localDate;
using testsupport::numbered;
using platform::Date;

namespace {

// Day files follow the local calendar. The tests run in a zone of their own,
// two hours ahead of UTC in summer, so local and UTC days differ at the
// times used below whatever the machine's zone is.
constexpr const char* centralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

FilterEvent blocked(std::string host, Date time, int64_t count = 1, std::optional<std::string> app = std::nullopt) {
    FilterEvent event(time, std::move(host), std::nullopt, std::nullopt, std::move(app), true, 1, std::nullopt,
                      std::nullopt);
    event.count = count;
    return event;
}

// Must match what the log writes byte for byte, since one test predicts the growth of a file from
// the length of this line.
std::string lineOf(const FilterEvent& event) { return platform::compactJSON(nlohmann::ordered_json(event)) + "\n"; }

std::vector<std::string> hostsOf(const std::vector<FilterEvent>& events) {
    std::vector<std::string> hosts;
    for (const auto& event : events) hosts.emplace_back(event.target());
    return hosts;
}

// The order of the members matters: the zone has to be in force before localDate computes start,
// and start has to exist before the manual clock begins at it. SetUp doesn't create the log
// folder; it appears when the log or a test first writes there.
class BlockLogTest : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "fenwarden-blocklog-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        scratch = pattern;
        files = StateFolder::make(scratch / "state", platform::Logger("tech.tavrin.fenwarden", "filter"));
        folder = scratch / "state" / "log";
        log = BlockLog::make(folder, files);
    }
    void TearDown() override {
        // Pending work is run while the log and its folder still exist; then the log is released,
        // and the folder goes last.
        time.settle();
        log.reset();
        fs::remove_all(scratch);
    }

    fs::path dayFile(const std::string& day) const { return folder / (day + ".jsonl"); }

    // A missing file gives no lines. A last piece without a line feed counts as a line, so a torn
    // record shows up instead of vanishing.
    std::vector<std::string> linesOf(const std::string& day) const {
        std::vector<std::string> lines;
        auto text = platform::readTextFile(dayFile(day));
        if (!text) return lines;
        size_t start = 0;
        for (size_t end; (end = text->find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text->substr(start, end - start));
        if (start < text->size()) lines.push_back(text->substr(start));
        return lines;
    }

    // Stricter than the log's own reading: a line that doesn't decode fails the test instead of
    // being skipped.
    std::vector<FilterEvent> eventsOf(const std::string& day) const {
        std::vector<FilterEvent> events;
        for (const auto& line : linesOf(day)) {
            auto json = platform::parseJSON(line);
            auto event = json ? FilterEvent::fromJSON(*json) : std::nullopt;
            EXPECT_TRUE(event.has_value()) << line;
            if (event) events.push_back(*event);
        }
        return events;
    }

    void writeDay(const std::string& day, const std::string& text) {
        fs::create_directories(folder);
        ASSERT_TRUE(platform::writeFileAtomically(dayFile(day), text));
    }

    platform::LogCapture logs;  // holds of the state folder log their lines
    testsupport::TimeZoneScope zone{centralEurope};
    // 2026-04-10 00:30 local summer time: 2026-04-09 22:30 UTC.
    const Date start = localDate(2026, 4, 10, 0, 30, 0);
    platform::ManualTimeScope time{start};
    const std::string today = "2026-04-10";
    fs::path scratch;
    fs::path folder;
    std::shared_ptr<StateFolder> files;
    std::shared_ptr<BlockLog> log;
};

TEST_F(BlockLogTest, DayNamesFollowTheLocalCalendar) {
    // The 9,229 days from 1 January 2001 to 9 April 2026 make 797,385,600 seconds, and 22:30 UTC
    // adds 81,000.
    EXPECT_EQ(start.secondsSinceReference, 797466600.0) << "the test zone is in force";
    EXPECT_EQ(BlockLog::dayName(start), "2026-04-10");
    // A tenth of a second before midnight stays on its day; rounding to whole seconds would move
    // it to the next.
    EXPECT_EQ(BlockLog::dayName(localDate(2026, 4, 9, 23, 59, 59.9)), "2026-04-09");
    EXPECT_EQ(BlockLog::dayName(localDate(2026, 1, 1, 0, 0, 0)), "2026-01-01");
    EXPECT_EQ(BlockLog::dayName(Date{0}), "2001-01-01");
}

TEST_F(BlockLogTest, RepeatsOfADayMergeBeforeTheFlush) {
    log->append(blocked("ads.example", start, 1));
    log->append(blocked("ads.example", start.adding(0.4), 2));
    log->append(blocked("ads.example", start.adding(0.8), 3));
    log->append(blocked("ads.example", start.adding(0.9), 1, "/usr/bin/curl"));
    time.advance(BlockLog::flushDelay);

    auto events = eventsOf(today);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].count, 6);
    EXPECT_EQ(events[0].time, start.adding(0.8));
    EXPECT_EQ(events[1].app, "/usr/bin/curl") << "another program is no repeat";
}

TEST_F(BlockLogTest, FlushesFiveSecondsAfterTheFirstWaitingEventOrAtTwoHundred) {
    log->append(blocked("a.example", start));
    time.advance(4.9);
    // The second event must not restart the delay: the flush is due 5 seconds after the first one,
    // 0.1 seconds from here, and not at 9.9.
    log->append(blocked("b.example", time.clock().now()));
    time.settle();
    EXPECT_FALSE(fs::exists(dayFile(today)));
    time.advance(0.1);
    EXPECT_EQ(hostsOf(eventsOf(today)), (std::vector<std::string>{"a.example", "b.example"}));

    // The hosts differ so that nothing merges and 199 events really wait. One more makes 200, and
    // 2 + 200 lines are then in the file.
    for (int i = 0; i < 199; ++i) log->append(blocked("site" + std::to_string(i) + ".example", time.clock().now()));
    time.settle();
    EXPECT_EQ(linesOf(today).size(), 2u);
    log->append(blocked("site199.example", time.clock().now()));
    time.settle();
    EXPECT_EQ(linesOf(today).size(), 202u) << "the 200th waiting event flushes at once";
}

TEST_F(BlockLogTest, EventsOfEachSideOfMidnightGoToTheirOwnDay) {
    // The two share a host and are 5 seconds apart, yet they don't merge, because the day of an
    // event's own time picks its file. The clock stands at 00:30 for both appends.
    log->append(blocked("ads.example", localDate(2026, 4, 9, 23, 59, 58)));
    log->append(blocked("ads.example", localDate(2026, 4, 10, 0, 0, 3)));
    time.advance(BlockLog::flushDelay);
    EXPECT_EQ(eventsOf("2026-04-09").size(), 1u);
    EXPECT_EQ(eventsOf("2026-04-10").size(), 1u);
}

TEST_F(BlockLogTest, WaitingEventsAreCappedWhileFilesAreHeld) {
    files->holdFiles({});
    for (int i = 0; i < 5000; ++i) log->append(blocked(numbered("h", i), start));
    time.advance(BlockLog::flushDelay);
    EXPECT_FALSE(fs::exists(folder)) << "nothing is written while files are held";

    // The 5,001st event goes past the cap and costs the oldest quarter in one step: 5001 - 1250 =
    // 3751 stay, from h1250 on.
    log->append(blocked("h5000", start));
    files->returnFiles();
    time.settle();
    auto hosts = hostsOf(eventsOf(today));
    ASSERT_EQ(hosts.size(), 3751u);
    EXPECT_EQ(hosts.front(), "h1250") << "the oldest 1,250 were dropped";
    EXPECT_EQ(hosts.back(), "h5000");
}

TEST_F(BlockLogTest, HoldClosesTheDayFileAndReturnWritesWhatWaited) {
    log->append(blocked("before.example", start));
    time.advance(BlockLog::flushDelay);
    files->holdFiles({});
    log->append(blocked("during.example", time.clock().now()));
    time.advance(BlockLog::flushDelay);
    // The day file is out of its place during the hold, and due events keep waiting. After the
    // return the new record has to follow the old one in the same file.
    EXPECT_FALSE(fs::exists(dayFile(today)));

    files->returnFiles();
    time.settle();
    EXPECT_EQ(hostsOf(eventsOf(today)), (std::vector<std::string>{"before.example", "during.example"}));
}

TEST_F(BlockLogTest, ADayFilePastEightMebibytesIsCutToFourAtALineStart) {
    const std::string line = lineOf(blocked("old.example", localDate(2026, 4, 10, 0, 0, 1)));
    std::string text;
    while (text.size() + line.size() <= size_t(BlockLog::mostPerDay)) text += line;
    writeDay(today, text);

    // The loop above left less room than one line. This record is as long as an old one, so
    // appending it goes past the limit and causes the cut.
    log->append(blocked("new.example", start));
    time.advance(BlockLog::flushDelay);
    const auto size = fs::file_size(dayFile(today));
    EXPECT_LE(size, size_t(BlockLog::mostPerDay / 2));
    // Moving the cut on to a line start can lose part of a line more than half the limit, hence a
    // lower bound two line lengths below it.
    EXPECT_GT(size, size_t(BlockLog::mostPerDay / 2) - 2 * line.size());
    auto events = eventsOf(today);  // every line decodes: the file starts at a record
    EXPECT_EQ(events.back().target(), "new.example");

    log->append(blocked("next.example", start.adding(10)));
    time.advance(BlockLog::flushDelay);
    EXPECT_EQ(fs::file_size(dayFile(today)), size + lineOf(blocked("next.example", start.adding(10))).size())
        << "the reopened file is appended to";
}

TEST_F(BlockLogTest, TheFirstFlushPrunesFilesOlderThanThirtyDays) {
    // Forty days up to today, across the change to summer time.
    std::vector<std::string> days;
    // Day numbers below 1 run back into March. Noon keeps the change to summer time from shifting
    // a day name.
    for (int back = 0; back < 40; ++back) days.push_back(BlockLog::dayName(localDate(2026, 4, 10 - back, 12, 0, 0)));
    for (const auto& day : days) writeDay(day, "");
    ASSERT_TRUE(platform::writeFileAtomically(folder / "notes.txt", std::string_view("")));
    // The age limit follows calendar days. Going back 30 times 24 hours from 00:30 on 10 April
    // would land at 23:30 on 10 March, because of the hour lost in between, and would keep one
    // file too many.
    ASSERT_EQ(days[30], "2026-03-11");

    log->append(blocked("ads.example", start));
    time.advance(BlockLog::flushDelay);
    for (int back = 0; back < 40; ++back) EXPECT_EQ(fs::exists(dayFile(days[back])), back <= 30) << days[back];
    EXPECT_TRUE(fs::exists(folder / "notes.txt"));
}

TEST_F(BlockLogTest, ReadingMergesRepeatsLessThanAMinuteApartAcrossDayFiles) {
    writeDay("2026-04-09", lineOf(blocked("x.example", localDate(2026, 4, 9, 23, 59, 30))));
    writeDay(today, lineOf(blocked("x.example", localDate(2026, 4, 10, 0, 0, 10))) +
                        lineOf(blocked("y.example", localDate(2026, 4, 10, 0, 0, 20))) +
                        lineOf(blocked("x.example", localDate(2026, 4, 10, 0, 5, 0))));

    // 23:59:30 and 00:00:10 are 40 seconds apart and join, although they lie in two files; the
    // entry takes the later time. 00:05:00 is 290 seconds further on and stays on its own.
    auto records = log->records(10);
    ASSERT_EQ(hostsOf(records), (std::vector<std::string>{"x.example", "y.example", "x.example"}));
    EXPECT_EQ(records[2].count, 2);
    EXPECT_EQ(records[2].time, localDate(2026, 4, 10, 0, 0, 10));
    EXPECT_EQ(records[0].count, 1);

    auto latest = log->latest(50);
    EXPECT_EQ(hostsOf(latest), (std::vector<std::string>{"x.example", "y.example", "x.example"}));
    EXPECT_EQ(latest[0].count, 2) << "oldest first";
}

TEST_F(BlockLogTest, ARepeatOfAFlushedEventIsWrittenAgainAndMergedOnReading) {
    log->append(blocked("x.example", start));
    time.advance(BlockLog::flushDelay);
    log->append(blocked("x.example", time.clock().now()));
    time.advance(BlockLog::flushDelay);
    // Lines already written aren't changed, so the repeat takes a second line; the two are 5
    // seconds apart and join on reading.
    EXPECT_EQ(linesOf(today).size(), 2u);
    auto records = log->records(10);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].count, 2);
}

TEST_F(BlockLogTest, RepeatsAreFoundByTheirFieldsNotByAJoinedLabel) {
    // Joined with blanks, both would read "a b c ".
    log->append(blocked("a b", start, 1, "c"));
    log->append(blocked("a", start, 1, "b c"));
    // An absent program and an empty one are the same on reading.
    log->append(blocked("z.example", start, 1));
    log->append(blocked("z.example", start, 1, ""));
    // No time has passed since the appends, so the records have to include events that were still
    // waiting.
    auto records = log->records(10);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].target(), "z.example");
    EXPECT_EQ(records[0].count, 2);
}

TEST_F(BlockLogTest, Limits) {
    for (int i = 0; i < 10; ++i) log->append(blocked(numbered("s", i), start.adding(i)));
    EXPECT_TRUE(log->records(0).empty());
    EXPECT_TRUE(log->records(-5).empty());
    EXPECT_EQ(hostsOf(log->records(3)), (std::vector<std::string>{"s9", "s8", "s7"}));
    EXPECT_EQ(hostsOf(log->latest(3)), (std::vector<std::string>{"s7", "s8", "s9"}));
}

TEST_F(BlockLogTest, LatestReadsOnlyTheTailOfEachDayFile) {
    std::string text;
    std::vector<size_t> lineEnds;
    for (int i = 0; text.size() < 1000000; ++i) {
        // The first time is local midnight, 1,800 seconds before 00:30, and the steps are a
        // millisecond, so all records belong to today. Different hosts keep them from merging.
        text += lineOf(blocked("site" + std::to_string(i) + ".example", start.adding(-1800 + i * 0.001)));
        lineEnds.push_back(text.size());
    }
    writeDay(today, text);
    // Whole records after the first line feed at or past the cut.
    const size_t cut = text.size() - size_t(BlockLog::latestTail);
    // The first line that ends past the cut is dropped, as the cut may lie inside it. With line
    // ends 100, 200, 300 and a cut at 150, two ends are past it and one whole record remains.
    const size_t whole = size_t(std::count_if(lineEnds.begin(), lineEnds.end(), [&](size_t end) { return end > cut; })) - 1;

    auto latest = log->latest(100000);
    EXPECT_EQ(latest.size(), whole);
    EXPECT_EQ(latest.back().target(), "site" + std::to_string(lineEnds.size() - 1) + ".example");
    EXPECT_EQ(log->latest(50).size(), 50u);
}

TEST_F(BlockLogTest, TodayCountsTheDaysBlocksButNotTheOwnPrograms) {
    FilterEvent own = blocked("own.example", start, 3);
    own.own = true;
    FilterEvent notOwn = blocked("two.example", start, 2);
    notOwn.own = false;
    writeDay(today, lineOf(notOwn) + lineOf(own) + lineOf(blocked("one.example", start)));
    writeDay("2026-04-09", lineOf(blocked("yesterday.example", localDate(2026, 4, 9, 12, 0, 0), 5)));
    // The 2 marked as not own and the 1 with no mark count; the own 3 and yesterday's 5 don't.
    EXPECT_EQ(log->today(), 3);

    log->append(blocked("more.example", start, 4));
    log->append(own);
    // Waiting events count at once: 3 + 4 = 7, and the own event again adds nothing.
    EXPECT_EQ(log->today(), 7);

    time.advance(24 * 3600);  // after midnight the new day's file counts
    EXPECT_EQ(log->today(), 0);
    log->append(blocked("new-day.example", time.clock().now()));
    EXPECT_EQ(log->today(), 1);
}

TEST_F(BlockLogTest, ClearRemovesEverythingInTheFolder) {
    log->append(blocked("a.example", start, 2));
    time.advance(BlockLog::flushDelay);
    ASSERT_TRUE(platform::writeFileAtomically(folder / "notes.txt", std::string_view("not a day")));
    log->append(blocked("b.example", time.clock().now()));
    EXPECT_EQ(log->today(), 3);
    log->clear();
    EXPECT_EQ(log->today(), 0);
    // Unlike pruning, clearing also removes files that aren't day files, while the folder itself
    // stays.
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_TRUE(log->records(10).empty());
}

TEST_F(BlockLogTest, LinesThatAreNoEventAreSkippedAndATornLastLineIsNotContinued) {
    writeDay(today, lineOf(blocked("a.example", start.adding(-300))) + "not json\n\n" +
                        lineOf(blocked("b.example", start.adding(-200))) + "{\"time\":1,\"blo");
    EXPECT_EQ(hostsOf(log->records(10)), (std::vector<std::string>{"b.example", "a.example"}));

    // Written straight after the torn piece, this record would become part of an undecodable line
    // and be lost, so the append has to begin a new line.
    log->append(blocked("c.example", start));
    EXPECT_EQ(hostsOf(log->records(10)), (std::vector<std::string>{"c.example", "b.example", "a.example"}))
        << "the new record starts on a line of its own";
}

TEST_F(BlockLogTest, AFailedWriteLeavesNoCutRecordBehind) {
    log->append(blocked("a.example", start));
    time.advance(BlockLog::flushDelay);
    const auto size = fs::file_size(dayFile(today));
    {
        // Leaves room for 10 bytes, less than a record needs, so the write can't complete. The
        // file has to be back at its old size afterwards, or the next record would join a
        // fragment. The failed event isn't written again later.
        testsupport::FileSizeLimit limit(size + 10);
        log->append(blocked("lost.example", time.clock().now()));
        time.advance(BlockLog::flushDelay);
    }
    EXPECT_EQ(fs::file_size(dayFile(today)), size);
    log->append(blocked("b.example", time.clock().now()));
    time.advance(BlockLog::flushDelay);
    EXPECT_EQ(hostsOf(eventsOf(today)), (std::vector<std::string>{"a.example", "b.example"}));
}

TEST_F(BlockLogTest, WithoutAFolderOnlyTodaysCountRemains) {
    // With no folder nothing can be read back, but the count lives in memory and outlasts the
    // flush delay.
    auto memoryOnly = BlockLog::make(std::nullopt, nullptr);
    EXPECT_EQ(memoryOnly->today(), 0);
    memoryOnly->append(blocked("a.example", start, 2));
    time.advance(BlockLog::flushDelay);
    EXPECT_TRUE(memoryOnly->records(10).empty());
    EXPECT_EQ(memoryOnly->today(), 2);
}

}  // namespace

namespace {

using BlockLogMergeTest = BlockLogTest;

// Each day file's events are merged into what the newer files gave, so the
// merged entry's time decides whether an older event joins it.
TEST_F(BlockLogMergeTest, AMergedRunEndsWhereItsEntryIsAMinuteAway) {
    // The two events of 10 April merge first and carry the time 00:00:50. The event at 23:59:50 is
    // 10 seconds from the older of them but exactly 60 from the merged entry, which is not less
    // than a minute, so it stays apart.
    writeDay("2026-04-09", lineOf(blocked("x.example", localDate(2026, 4, 9, 23, 59, 50))));
    writeDay(today, lineOf(blocked("x.example", localDate(2026, 4, 10, 0, 0, 0))) +
                        lineOf(blocked("x.example", localDate(2026, 4, 10, 0, 0, 50))));

    const auto records = log->records(10);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].time, localDate(2026, 4, 10, 0, 0, 50));
    EXPECT_EQ(records[0].count, 2);
    EXPECT_EQ(records[1].time, localDate(2026, 4, 9, 23, 59, 50));
    EXPECT_EQ(log->latest(10).size(), 2u);
}

}  // namespace
