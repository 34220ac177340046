/*
 * Checks the traffic report and its parts as JSON: open connections, today's totals and the lists
 * of addresses. Samples are decoded and compared field by field, then small records are encoded
 * and compared as exact text, which fixes the key names, their sorted order and which keys may be
 * missing. A value outside the known set refuses the whole record.
 */
#include "FilterExtension/Records/TrafficReport.h"

#include <gtest/gtest.h>

#include "FilterExtension/Records/RecordCoding.h"
#include "RecordSamples.h"

using nlohmann::json;

namespace fenwarden {
namespace {

using Route = TrafficReport::Route;

TEST(TrafficReport, ReadsEveryFieldOfItsSample) {
    auto report = decodeRecord<TrafficReport>(samples::trafficReport().dump());
    ASSERT_TRUE(report.has_value());
    ASSERT_EQ(report->open.size(), 1u);
    const auto& connection = report->open[0];
    EXPECT_EQ(connection.app, "org.example.browser");
    EXPECT_EQ(connection.address, "example.org");
    EXPECT_EQ(connection.route, Route::directListed);
    EXPECT_EQ(connection.opened, platform::Date{60.5});
    // This is 2 to the power of 53 plus 1, which a double can't hold. A reader that went through
    // floating point would give 9007199254740992 and fail here.
    EXPECT_EQ(connection.sent, 9007199254740993);
    EXPECT_EQ(connection.received, 42);
    EXPECT_EQ(connection.file, (TrafficReport::ProgramFile{"/opt/browser/bin/browser", "TEAM1234"}));
    EXPECT_EQ(connection.id, platform::UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
    EXPECT_EQ(connection.country, "NL");

    // The sample's totals fit its programs: direct is 24, from 20 direct and 4 directSignIn, while
    // the 7 local bytes are in neither total.
    TrafficReport::Day today{
        .day = "2024-05-17",
        .secure = 1000,
        .direct = 24,
        .programs = {{"org.example.browser", {{"secure", 1000}, {"direct", 20}, {"local", 7}}},
                     {"?", {{"directSignIn", 4}}}},
        .secureHours = samples::hours(100).get<std::vector<int64_t>>(),
        .directHours = samples::hours(0).get<std::vector<int64_t>>(),
        .files = std::map<std::string, TrafficReport::ProgramFile>{{"org.example.browser", {"/opt/browser/bin/browser", {}}}},
        .merged = std::vector<std::string>{"2024-05-16"},
    };
    EXPECT_EQ(report->today, today);
}

// Route names match exactly, so a capital, a leading space or an empty text is as wrong as an
// unknown word. One such connection refuses the report, today's totals included.
TEST(TrafficReport, RefusesTheWholeReportForARouteOutsideTheSeven) {
    for (const char* route : {"tunnel", "Secure", " secure", ""}) {
        json document = samples::trafficReport();
        document["open"][0]["route"] = route;
        EXPECT_EQ(decodeRecord<TrafficReport>(document.dump()), std::nullopt) << route;
    }
}

TEST(TrafficReport, RoutesAreTheirCaseNamesInCaseOrder) {
    const std::pair<Route, const char*> cases[] = {
        {Route::secure, "secure"}, {Route::directListed, "directListed"}, {Route::direct, "direct"},
        {Route::secureServer, "secureServer"}, {Route::local, "local"}, {Route::proxy, "proxy"},
        {Route::directSignIn, "directSignIn"},
    };
    int order = 0;
    for (const auto& [route, text] : cases) {
        // The numeric values must run from 0 to 6 in this order, so a route inserted in the middle
        // or moved would fail here.
        EXPECT_EQ(int(route), order++);
        EXPECT_EQ(toString(route), text);
        EXPECT_EQ(parseRoute(text), route);
    }
    EXPECT_EQ(parseRoute("DIRECT"), std::nullopt);
    EXPECT_EQ(parseRoute("direct "), std::nullopt);
}

TEST(TrafficReport, AConnectionWithoutOptionalFieldsWritesItsSixKeys) {
    // Unix time 978307260.5 is written as 60.5, because dates in the record count seconds from the
    // start of 2001 UTC, which is 978307200. Byte counts of zero are still written.
    TrafficReport::Connection connection{.app = "?", .address = "10.0.0.2", .route = Route::local,
                                         .opened = platform::Date::fromUnix(978307260.5)};
    EXPECT_EQ(encodeRecord(connection),
              R"({"address":"10.0.0.2","app":"?","opened":60.5,"received":0,"route":"local","sent":0})");
}

TEST(TrafficReport, FlowIdentifiersAreWrittenUpperCaseAndReadInEitherCase) {
    json document = samples::connection();
    document["id"] = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";
    auto connection = decodeRecord<TrafficReport::Connection>(document.dump());
    ASSERT_TRUE(connection.has_value());
    // The sample holds the identifier in capitals, so equal text shows that lower case was read
    // and upper case written.
    EXPECT_EQ(encodeRecord(*connection), samples::connection().dump());

    // The hyphens are required and so is the full length: the second text is one digit short.
    for (const char* id : {"E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5", "x"}) {
        document["id"] = id;
        EXPECT_EQ(decodeRecord<TrafficReport::Connection>(document.dump()), std::nullopt) << id;
    }
}

// The empty list of connections and the empty map of programs are written, but the optional hours,
// files and merged days leave no keys.
TEST(TrafficReport, TodayWithoutTrafficWritesOnlyItsFourRequiredKeys) {
    TrafficReport report{.open = {}, .today = TrafficReport::Day{.day = "2024-05-17"}};
    EXPECT_EQ(encodeRecord(report), R"({"open":[],"today":{"day":"2024-05-17","direct":0,"programs":{},"secure":0}})");
}

// An empty list of merged days is a statement and writes "merged":[], whereas an absent one writes
// nothing. The day is a plain text, so it is written even when empty.
TEST(TrafficReport, EqualityTellsAbsentFromEmpty) {
    TrafficReport::Addresses empty;
    TrafficReport::Addresses withMerged{.merged = std::vector<std::string>{}};
    EXPECT_NE(empty, withMerged);
    EXPECT_EQ(encodeRecord(empty), R"({"day":"","programs":{}})");
    EXPECT_EQ(encodeRecord(withMerged), R"({"day":"","merged":[],"programs":{}})");
}

}  // namespace
}  // namespace fenwarden
