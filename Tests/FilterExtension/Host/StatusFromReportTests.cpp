/*
 * Converts a filter-state report into the status record and checks both the record and its JSON
 * form. The first test fills a report, compares the status field by field, then sends it through
 * JSON and back. The second starts from a default report to see which keys are written when there
 * is nothing to tell. Both get their JSON from encoded(), so the key rules are checked on the real
 * encoder's text.
 */
#include "FilterExtension/Host/StatusFromReport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FilterExtension/Records/RecordCoding.h"

namespace fenwarden {
namespace {

// Flags are set to true and lists and strings are filled, so a field that the conversion drops
// shows up as a mismatch instead of passing as an equal default.
FilterState::Report fullReport() {
    FilterState::Report report;
    report.mode = Policy::Mode::observe;
    report.revertAt = platform::Date{500};
    report.listEntries = 42;
    report.route = "wg0";
    report.tunnelUp = true;
    report.counts = {{"listed", 3}, {"blocked", 1}};
    report.recent = {FilterEvent(platform::Date{7}, "example.com", "192.0.2.1", "443", "/usr/bin/curl", true, 2,
                                 std::nullopt, "allowlist")};
    // The half second is deliberate: the test reads 60.5 back from the JSON, so rounding to whole
    // seconds anywhere on the way would fail.
    report.startedAt = platform::Date{60.5};
    report.armed = true;
    report.lookupsPast = true;
    report.programsSearched = true;
    report.blockedToday = 9;
    report.proposedApps = {"org.example.vpn"};
    report.connectingApps = {"org.example.vpn"};
    report.filtering = true;
    report.ownLookups = {"hidden.example"};
    report.closedUnseen = {"closed.example"};
    report.rulesFailed = true;
    report.askingApps = {"org.example.asker"};
    report.signInBlocked = true;
    report.proxyClient = "org.example.proxy";
    report.proxyUnchecked = "autoConf";
    report.proxyOwner = "org.example.owner";
    report.proxyElsewhere = true;
    report.chosen = true;
    return report;
}

nlohmann::json encoded(const FilterState::Report& report) {
    return nlohmann::json::parse(encodeRecord(statusFromReport(report)));
}

TEST(StatusFromReport, CarriesEveryFieldOfAFullReport) {
    const auto report = fullReport();
    const FilterStatus status = statusFromReport(report);
    EXPECT_EQ(status.mode, report.mode);
    EXPECT_EQ(status.revertAt, report.revertAt);
    EXPECT_EQ(status.listEntries, 42);
    EXPECT_EQ(status.route, "wg0");
    EXPECT_TRUE(status.tunnelUp);
    EXPECT_EQ(status.counts, report.counts);
    EXPECT_EQ(status.recent, report.recent);
    EXPECT_EQ(status.startedAt, report.startedAt);
    EXPECT_EQ(status.blockedToday, 9);
    EXPECT_EQ(status.proposedApps, report.proposedApps);
    EXPECT_EQ(status.connectingApps, report.connectingApps);
    EXPECT_EQ(status.ownLookups, report.ownLookups);
    EXPECT_EQ(status.closedUnseen, report.closedUnseen);
    EXPECT_EQ(status.askingApps, report.askingApps);
    EXPECT_EQ(status.proxyClient, report.proxyClient);
    EXPECT_EQ(status.proxyUnchecked, report.proxyUnchecked);
    EXPECT_EQ(status.proxyOwner, report.proxyOwner);
    // The braced list deduces a single element type, so a flag of another type can't be added to
    // this loop.
    for (auto flag : {status.armed, status.lookupsPast, status.chosen, status.programsSearched, status.filtering,
                      status.rulesFailed, status.signInBlocked, status.proxyElsewhere})
        EXPECT_EQ(flag, true);
    // The later steps own these.
    EXPECT_FALSE(status.yieldedToTamsel || status.elsewhere || status.mayTakeControl || status.siteWatch ||
                 status.splitRoutes);

    auto json = encoded(report);
    EXPECT_EQ(json["startedAt"], 60.5);
    // Comparing whole records catches a key that is written but not read back, which the field
    // checks above can't see.
    EXPECT_EQ(decodeRecord<FilterStatus>(json.dump()), status);
}

TEST(StatusFromReport, WritesEachKeyByItsPresenceRule) {
    // A report with everything false, empty or absent.
    const auto json = encoded(FilterState::Report{});
    // Seventeen keys are written even when false, empty or null; the other thirteen are left out.
    // Similar fields can differ: an empty ownLookups is written as an empty array while an empty
    // closedUnseen is omitted, and a false rulesFailed is written while a false signInBlocked is
    // not.
    struct Case {
        const char* key;
        bool written;
    } const cases[] = {
        {"mode", true},           {"listEntries", true},      {"tunnelUp", true},        {"counts", true},
        {"recent", true},         {"startedAt", true},        {"armed", true},           {"lookupsPast", true},
        {"chosen", true},         {"programsSearched", true}, {"filtering", true},       {"rulesFailed", true},
        {"blockedToday", true},   {"proposedApps", true},     {"connectingApps", true},  {"ownLookups", true},
        {"askingApps", true},     {"revertAt", false},        {"route", false},          {"closedUnseen", false},
        {"signInBlocked", false}, {"proxyElsewhere", false},  {"proxyClient", false},    {"proxyUnchecked", false},
        {"proxyOwner", false},    {"yieldedToTamsel", false}, {"elsewhere", false},      {"mayTakeControl", false},
        {"siteWatch", false},     {"splitRoutes", false},
    };
    for (const auto& c : cases) EXPECT_EQ(json.contains(c.key), c.written) << c.key;
    // This is the number of rows marked true above. A newly written key that has no row in the
    // table fails here, so the table and this number change together.
    EXPECT_EQ(json.size(), 17u);
    // Presence alone would also accept null, so the values are checked too: false for flags, and
    // below, an empty array for lists.
    for (const char* flag : {"armed", "lookupsPast", "chosen", "programsSearched", "filtering", "rulesFailed"})
        EXPECT_EQ(json[flag], false) << flag;
    for (const char* list : {"proposedApps", "connectingApps", "ownLookups", "askingApps"})
        EXPECT_EQ(json[list], nlohmann::json::array()) << list;
}

}  // namespace
}  // namespace fenwarden
