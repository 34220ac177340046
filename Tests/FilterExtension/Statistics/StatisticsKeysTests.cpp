/*
 * Checks the rules by which dates, routes and byte counts become record names and sums: naming
 * days and months, adding a report to a day, merging records and limiting address tables. Most
 * tests run a table of cases through one function and touch no files. Only the midnight test uses
 * OpenConnections itself, with a manual clock and no folder. Tests that depend on local dates set
 * their time zone first.
 */
#include "FilterExtension/Statistics/StatisticsKeys.h"

#include <limits>

#include "FilterExtension/Statistics/StatisticsRecords.h"
#include "StatisticsFixture.h"
#include "Support/Numbered.h"

namespace statisticstest {
namespace {

using namespace fenwarden;
using Span = TrafficReport::Span;
using testsupport::numbered;
constexpr int64_t most = std::numeric_limits<int64_t>::max();

// An `at` beyond the last slot leaves all slots zero. slots(24, 9, 500) is a day with 500 bytes in
// the hour from 9 to 10.
std::vector<int64_t> slots(size_t count, size_t at = 0, int64_t bytes = 0) {
    std::vector<int64_t> made(count, 0);
    if (at < count) made[at] = bytes;
    return made;
}

TEST(StatisticsKeys, DayKeys) {
    TimeZoneScope zone("Europe/Berlin");
    // Berlin is one hour ahead of UTC on these dates in 2024, so the day turns at 23:00 UTC. Years
    // are padded to four digits, which keeps the names in date order when sorted as text.
    const struct {
        platform::Date date;
        std::string key;
    } cases[] = {
        {utcDate(2024, 3, 4, 23, 0, 0), "2024-03-05"},  // local midnight
        {utcDate(2024, 3, 5, 22, 59, 59), "2024-03-05"},
        {utcDate(2024, 3, 5, 23, 0, 0), "2024-03-06"},
        {utcDate(999, 3, 5, 12), "0999-03-05"},
        {utcDate(5, 1, 2, 12), "0005-01-02"},
    };
    for (const auto& example : cases) EXPECT_EQ(dayKey(example.date), example.key) << example.date.unixTime();
}

// Midnights where the clocks change: a new day begins at the first moment of
// the next calendar day, exactly once.
TEST(StatisticsKeys, TodayNameTurnsOnceAtEachMidnight) {
    TimeZoneScope zone("UTC");
    const struct {
        const char* zone;
        platform::Date lastSecond;  // 23:59:59 of the old day
        std::string before, after;
        double untilRepeat;  // seconds from midnight to a repeated midnight; 0 for none
    } cases[] = {
        {"Europe/Berlin", utcDate(2024, 3, 5, 22, 59, 59), "2024-03-05", "2024-03-06", 0},
        {"Europe/Berlin", utcDate(2024, 3, 31, 21, 59, 59), "2024-03-31", "2024-04-01", 0},   // 23-hour day
        {"Europe/Berlin", utcDate(2024, 10, 27, 22, 59, 59), "2024-10-27", "2024-10-28", 0},  // 25-hour day
        {"America/Havana", utcDate(2024, 3, 10, 4, 59, 59), "2024-03-09", "2024-03-10", 0},   // midnight skipped
        {"America/Havana", utcDate(2024, 11, 3, 3, 59, 59), "2024-11-02", "2024-11-03", 3600},  // midnight twice
    };
    for (const auto& example : cases) {
        SCOPED_TRACE(std::string(example.zone) + " " + example.before);
        // The zone has to change before the clock and the statistics are made, so that the
        // statistics start on the old day of the right zone.
        TimeZoneScope::use(example.zone);
        platform::ManualTimeScope time(example.lastSecond);
        UnusedWriter unused;
        // Without a folder nothing may be stored, and the writer passed here fails the test if it
        // is asked to.
        OpenConnections statistics(std::nullopt, unused, true, true);
        EXPECT_EQ(statistics.todayName(), example.before);
        time.advance(1);
        EXPECT_EQ(statistics.todayName(), example.after);
        // In Havana on 3 November 2024 the clocks go from 1:00 back to 0:00. One hour after the
        // first midnight the local time is midnight again, and the day's name must stay
        // 2024-11-03.
        if (example.untilRepeat > 0) {
            time.advance(example.untilRepeat);
            EXPECT_EQ(statistics.todayName(), example.after) << "the repeated midnight starts no day";
        }
    }
}

TEST(StatisticsKeys, AddToHour) {
    // Each case adds 7 bytes. A missing list, or one without exactly 24 slots, is replaced by 24
    // zeros, so the 100 bytes in the lists of 23 and 25 are dropped. Hours out of range go to the
    // nearest end: 24 counts in slot 23 and -1 in slot 0. A sum that would overflow stops at the
    // largest value, as with most - 3 plus 7.
    const struct {
        std::optional<std::vector<int64_t>> slots;
        int64_t hour;
        std::vector<int64_t> expected;
    } cases[] = {
        {std::nullopt, 5, slots(24, 5, 7)},
        {slots(23, 0, 100), 3, slots(24, 3, 7)},
        {slots(25, 0, 100), 3, slots(24, 3, 7)},
        {slots(24, 23, 1), 24, slots(24, 23, 8)},
        {slots(24, 0, 1), -1, slots(24, 0, 8)},
        {slots(24, 2, most - 3), 2, slots(24, 2, most)},
    };
    for (const auto& example : cases) EXPECT_EQ(addToHour(7, example.hour, example.slots), example.expected);
}

TEST(StatisticsKeys, AddCountsEachRouteInItsGroup) {
    // The three direct routes share one total and one list of hours. The last three routes count
    // in neither group, and their addresses and countries are not recorded; they show up only in
    // the program's own table.
    const struct {
        Route route;
        int64_t secure, direct;
        bool secureHours, directHours, byAddress;
    } cases[] = {
        {Route::secure, 500, 0, true, false, true},
        {Route::directListed, 0, 500, false, true, true},
        {Route::direct, 0, 500, false, true, true},
        {Route::directSignIn, 0, 500, false, true, true},
        {Route::secureServer, 0, 0, false, false, false},
        {Route::local, 0, 0, false, false, false},
        {Route::proxy, 0, 0, false, false, false},
    };
    for (const auto& example : cases) {
        const std::string route(toString(example.route));
        SCOPED_TRACE(route);
        TrafficReport::Day day = emptyDay("2024-03-05");
        TrafficReport::Addresses addresses = emptyAddresses("2024-03-05");
        auto made = connection("app", "example.org", example.route, "DE");
        // The last argument is the hour, so the 500 bytes are expected in slot 9.
        add(day, 500, made, 9);
        add(addresses, 500, made);
        EXPECT_EQ(day.secure, example.secure);
        EXPECT_EQ(day.direct, example.direct);
        // Only the group that received bytes gets a list of hours. The other stays unset and is
        // not filled with zeros.
        EXPECT_EQ(day.secureHours, example.secureHours ? std::optional(slots(24, 9, 500)) : std::nullopt);
        EXPECT_EQ(day.directHours, example.directHours ? std::optional(slots(24, 9, 500)) : std::nullopt);
        // Here each route keeps its own name, even where the totals put several together.
        EXPECT_EQ(day.programs, (std::map<std::string, TrafficReport::RouteBytes>{{"app", {{route, 500}}}}));
        if (example.byAddress) {
            EXPECT_EQ(addresses.programs["app"]["example.org"], (TrafficReport::RouteBytes{{route, 500}}));
            EXPECT_EQ(addresses.countries, (CountryBytes{{"DE", {{route, 500}}}}));
        } else {
            EXPECT_EQ(addresses, emptyAddresses("2024-03-05"));
        }
    }
}

TEST(StatisticsKeys, AProgramsFirstFileOfTheDayStays) {
    TrafficReport::Day day = emptyDay("2024-03-05");
    auto first = connection("app", "a", Route::secure);
    first.file = TrafficReport::ProgramFile{"/usr/bin/first", std::nullopt};
    auto second = first;
    second.file = TrafficReport::ProgramFile{"/usr/bin/second", "TEAM"};
    // A report without a file leaves the place open, so the next one that has a file fills it. The
    // third report brings a different file and must not replace it.
    add(day, 1, connection("app", "a", Route::secure), 0);
    add(day, 1, first, 0);
    add(day, 1, second, 0);
    EXPECT_EQ(day.files, (std::map<std::string, TrafficReport::ProgramFile>{{"app", *first.file}}));
}

TEST(StatisticsKeys, NewAddressesBeyondTheLimitCountUnderTheStar) {
    for (bool withStar : {false, true}) {
        TrafficReport::Addresses addresses = emptyAddresses("2024-03-05");
        // Fills the table to exactly the limit, with the star taking one of the places in the
        // second round. The names include 10.0.7, which is used below as an address already known.
        for (size_t i = 0; i < addressesPerProgram - (withStar ? 1 : 0); ++i) {
            addresses.programs["app"]["10.0." + std::to_string(i)]["secure"] = 1;
        }
        if (withStar) addresses.programs["app"]["*"]["secure"] = 1;
        // A known address still counts under its own name in a full table: 1 + 5 = 6. The unknown
        // one goes to "*" instead, under its own route.
        add(addresses, 5, connection("app", "10.0.7", Route::secure));
        add(addresses, 5, connection("app", "new.example", Route::direct));
        add(addresses, 5, connection("other", "new.example", Route::direct));
        const auto& table = addresses.programs["app"];
        // Without a star at the start, the table grows by one entry to hold it, to one above the
        // limit. With a star already there, the size does not change.
        EXPECT_EQ(table.size(), addressesPerProgram + (withStar ? 0 : 1));
        EXPECT_EQ(table.at("10.0.7"), (TrafficReport::RouteBytes{{"secure", 6}}));
        EXPECT_EQ(table.at("*").at("direct"), 5);
        EXPECT_FALSE(table.contains("new.example"));
        // The limit applies to each program on its own, so a full "app" does not push the same
        // address under the star in "other".
        EXPECT_EQ(addresses.programs["other"].size(), 1u);
    }
}

TEST(StatisticsKeys, PastDayNames) {
    TimeZoneScope zone("Europe/Berlin");
    // The 30 days before 10 April 2024 include the 23-hour 31 March.
    const platform::Date now = localDate(2024, 4, 10, 0, 30);
    // The names start 29 days before today and end the day before `before`: 12 March to 9 April is
    // 29 names. Today is included only when `before` is tomorrow, and a `before` at or ahead of
    // the start gives none. Half past midnight is a hard moment: going back 24 hours from 0:30 on
    // 1 April gives 23:30 on 30 March, which would lose 31 March.
    const struct {
        std::string before;
        size_t count;
        std::string first, last;
    } cases[] = {
        {"2024-04-10", 29, "2024-03-12", "2024-04-09"},
        {"2024-03-31", 19, "2024-03-12", "2024-03-30"},
        {"2024-03-12", 0, "", ""},
        {"2024-02-01", 0, "", ""},
        {"2024-04-11", 30, "2024-03-12", "2024-04-10"},
    };
    for (const auto& example : cases) {
        const auto names = pastDayNames(example.before, now);
        ASSERT_EQ(names.size(), example.count) << example.before;
        // front() and back() may not be called on an empty list.
        if (names.empty()) continue;
        EXPECT_EQ(names.front(), example.first);
        EXPECT_EQ(names.back(), example.last);
        EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
        // Comparing neighbours is enough to find every repeated name, because the list was just
        // shown to be sorted.
        EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "no day twice";
    }
}

TEST(StatisticsKeys, MonthNamesInJanuary) {
    TimeZoneScope zone("Europe/Berlin");
    // At this moment it is still 2023 in UTC, so the result is right only if the month is taken
    // from local time.
    const platform::Date january = localDate(2024, 1, 1, 0, 10);
    EXPECT_EQ(monthNames(12, january),
              (std::vector<std::string>{"2023-02", "2023-03", "2023-04", "2023-05", "2023-06", "2023-07", "2023-08",
                                        "2023-09", "2023-10", "2023-11", "2023-12", "2024-01"}));
    // The count includes the current month, and 0 is treated like 1. Counting back crosses years:
    // 14 months ending in January 2024 start 13 months earlier, in December 2022.
    EXPECT_EQ(monthNames(1, january), std::vector<std::string>{"2024-01"});
    EXPECT_EQ(monthNames(0, january), std::vector<std::string>{"2024-01"});
    EXPECT_EQ(monthNames(14, january).front(), "2022-12");
}

TEST(StatisticsKeys, Covers) {
    TimeZoneScope zone("Europe/Berlin");
    const platform::Date now = localDate(2024, 3, 5, 12);
    // days(7) takes in today, so it runs from 28 February to 5 March, with 29 February in this
    // leap year. days(0) means today alone, just like days(1). months(2) counts whole calendar
    // months and starts on 1 February, not 60 days back.
    const struct {
        Span span;
        std::string day;
        bool covered;
    } cases[] = {
        {Span::month("2024-02"), "2024-02-01", true},
        {Span::month("2024-02"), "2024-02-29", true},
        {Span::month("2024-02"), "2024-03-01", false},
        {Span::day("2024-03-01"), "2024-03-01", true},
        {Span::day("2024-03-01"), "2024-03-02", false},
        {Span::days(0), "2024-03-05", true},
        {Span::days(0), "2024-03-04", false},
        {Span::days(1), "2024-03-04", false},
        {Span::days(7), "2024-02-28", true},
        {Span::days(7), "2024-02-27", false},
        {Span::months(2), "2024-02-01", true},
        {Span::months(2), "2024-01-31", false},
        {Span::months(1), "2024-03-05", true},
    };
    for (const auto& example : cases) {
        EXPECT_EQ(covers(example.span, example.day, now), example.covered) << example.span.key() << " " << example.day;
    }
}

TEST(StatisticsKeys, MergeADayIntoItsMonth) {
    TrafficReport::Day month = emptyDay("2024-01");
    // One below the largest value, so adding the day's 5 bytes would overflow. The total must stop
    // at the maximum.
    month.secure = most - 1;
    month.programs["app"]["secure"] = 10;
    month.files = {{"app", {"/old", std::nullopt}}, {"kept", {"/kept", std::nullopt}}};
    month.merged = std::vector<std::string>{"2024-01-30"};
    TrafficReport::Day day = emptyDay("2024-01-31");
    day.secure = 5;
    day.direct = 7;
    day.programs = {{"app", {{"secure", 5}, {"direct", 7}}}, {"new", {{"local", 1}}}};
    day.secureHours = slots(24, 1, 5);
    day.files = std::map<std::string, TrafficReport::ProgramFile>{{"app", {"/new", "TEAM"}}};

    merge(month, day);
    EXPECT_EQ(month.day, "2024-01");
    // merge() does not enter the day in the list of folded days; that is left to its caller.
    // Forgetting it would let the same day be added twice.
    EXPECT_EQ(month.merged, std::vector<std::string>{"2024-01-30"});
    EXPECT_EQ(month.secure, most);
    EXPECT_EQ(month.direct, 7);
    // Routes are added one by one: secure is 10 + 5 = 15, while direct is new to "app" and starts
    // at 7. A program the month did not have is taken over whole.
    EXPECT_EQ(month.programs, (std::map<std::string, TrafficReport::RouteBytes>{
                                  {"app", {{"secure", 15}, {"direct", 7}}}, {"new", {{"local", 1}}}}));
    // The day's hours are not carried into the month, which has no list of its own.
    EXPECT_FALSE(month.secureHours);
    // The day's file replaces the month's, so the latest one folded wins, unlike within a day,
    // where the first stays. Programs the day does not mention keep theirs.
    EXPECT_EQ(month.files, (std::map<std::string, TrafficReport::ProgramFile>{{"app", {"/new", "TEAM"}},
                                                                              {"kept", {"/kept", std::nullopt}}}));
}

TEST(StatisticsKeys, MergeAddressesAddsCountriesOnlyWhenGiven) {
    TrafficReport::Addresses sum = emptyAddresses("2024-03-05");
    // Neither a missing nor an empty set of countries may create one in the sum, so it is still
    // unset after two merges. The bytes of address "a" add up to 1 + 2 = 3 all the same.
    merge(sum, {{"app", {{"a", {{"secure", 1}}}}}}, std::nullopt);
    merge(sum, {{"app", {{"a", {{"secure", 2}}}, {"b", {{"direct", 3}}}}}}, CountryBytes{});
    EXPECT_FALSE(sum.countries);
    // The first merge with a country creates the set and the second adds to it: 4 + 4 = 8.
    merge(sum, {}, CountryBytes{{"DE", {{"secure", 4}}}});
    merge(sum, {}, CountryBytes{{"DE", {{"secure", 4}}}});
    EXPECT_EQ(sum.programs, (ProgramAddresses{{"app", {{"a", {{"secure", 3}}}, {"b", {{"direct", 3}}}}}}));
    EXPECT_EQ(sum.countries, (CountryBytes{{"DE", {{"secure", 8}}}}));
    EXPECT_EQ(sum.day, "2024-03-05");
}

TEST(StatisticsKeys, CappedKeepsTheBusiestAddressesAndTheStar) {
    // Address i has i + 10 bytes, so addresses 0 and 1 are the smallest.
    auto program = [](size_t addresses, std::optional<int64_t> star) {
        AddressTable table;
        for (size_t i = 0; i < addresses; ++i) table[numbered("h", i)]["secure"] = int64_t(i) + 10;
        if (star) table["*"] = {{"direct", *star}};
        return table;
    };
    // The star takes a place itself. With 30001 addresses two must go, h0 with 10 bytes and h1
    // with 11, so that 29999 and the new star make 30000. When a star is already there beside
    // 30000 addresses, folding h0 alone is enough, and its secure bytes join the star's direct
    // ones without mixing the routes.
    const struct {
        const char* name;
        AddressTable table;
        size_t size;
        std::optional<TrafficReport::RouteBytes> star;
        const char* gone;  // the smallest address, folded into the star
    } cases[] = {
        {"exactly the limit", program(30000, std::nullopt), 30000, std::nullopt, nullptr},
        {"one more", program(30001, std::nullopt), 30000, TrafficReport::RouteBytes{{"secure", 10 + 11}}, "h1"},
        {"the limit with a star", program(29999, 4), 30000, std::nullopt, nullptr},
        {"the limit and a star", program(30000, 4), 30000, TrafficReport::RouteBytes{{"direct", 4}, {"secure", 10}},
         "h0"},
    };
    for (const auto& example : cases) {
        SCOPED_TRACE(example.name);
        TrafficReport::Addresses addresses = emptyAddresses("2024-01");
        addresses.merged = std::vector<std::string>{"2024-01-01"};
        addresses.countries = CountryBytes{{"DE", {{"secure", 1}}}};
        // The small program shares the record with the big one and must come through unchanged,
        // since the limit is applied per program.
        addresses.programs = {{"big", example.table}, {"small", program(3, std::nullopt)}};
        const auto result = capped(addresses, addressesPerProgram);
        EXPECT_EQ(result.day, addresses.day);
        EXPECT_EQ(result.merged, addresses.merged);
        EXPECT_EQ(result.countries, addresses.countries);
        EXPECT_EQ(result.programs.at("small"), addresses.programs.at("small"));
        const auto& big = result.programs.at("big");
        EXPECT_EQ(big.size(), example.size);
        if (example.star) {
            EXPECT_EQ(big.at("*"), *example.star);
        }
        // h2 is the next smallest address, so its presence shows that no more were folded than
        // needed. Where nothing has to go, the whole table must come back as it was, including a
        // star it already had.
        if (example.gone) {
            EXPECT_FALSE(big.contains(example.gone));
            EXPECT_TRUE(big.contains("h2"));
        } else {
            EXPECT_EQ(big, example.table);
        }
    }
}

}  // namespace
}  // namespace statisticstest
