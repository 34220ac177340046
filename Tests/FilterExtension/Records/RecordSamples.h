/*
 * Builds the sample documents from smaller ones: a connection contains a program file, a traffic
 * report contains a connection and a day, and the filter status contains both reports. A change to
 * an inner sample therefore shows up in the outer ones and in the tests that compare them. Each
 * call returns a fresh value, so a test may erase or replace keys without affecting another. Most
 * functions return JSON, while two return the record type itself and leave the conversion to that
 * type.
 */
#pragma once

// One document per record with every field present, shared by the table of
// coding checks and the tests of each record. Times carry fractions and
// counts exceed what a double holds exactly, so that a reader that takes
// either for the other changes the document it writes back.

#include <nlohmann/json.hpp>

#include "FenwardenRules/Configuration/FilterConfig.h"
#include "FenwardenRules/Configuration/SecureConnectionApp.h"
#include "FenwardenRules/Events/FilterEvent.h"

namespace fenwarden::samples {

// Values rise by one from the first, so hours(100) runs from 100 to 123 and hours(0) from 0 to 23.
// A lost or swapped entry, or one list taken for the other, then shows in the written text.
inline nlohmann::json hours(int64_t first) {
    nlohmann::json entries = nlohmann::json::array();
    for (int64_t hour = 0; hour < 24; ++hour) entries.push_back(first + hour);
    return entries;
}

inline nlohmann::json programFile() {
    // nlohmann::json makes an object of a braced list when each element is a pair that starts with
    // a string, and an array otherwise. This is therefore a map, while {"NL", "DE"} further down
    // is a list of two strings.
    return {{"path", "/opt/browser/bin/browser"}, {"team", "TEAM1234"}};
}

inline nlohmann::json connection() {
    // The sent count is 2 to the power of 53 plus 1; passing through a double would turn it into
    // 9007199254740992.
    return {{"app", "org.example.browser"},
            {"address", "example.org"},
            {"route", "directListed"},
            {"opened", 60.5},
            {"sent", 9007199254740993},
            {"received", 42},
            {"file", programFile()},
            {"id", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
            {"country", "NL"}};
}

inline nlohmann::json day() {
    // The totals agree with the programs: 1000 secure, and 20 direct plus 4 directSignIn make 24.
    // The 7 local are in neither total.
    return {{"day", "2024-05-17"},
            {"secure", 1000},
            {"direct", 24},
            {"programs", {{"org.example.browser", {{"secure", 1000}, {"direct", 20}, {"local", 7}}},
                          {"?", {{"directSignIn", 4}}}}},
            {"secureHours", hours(100)},
            {"directHours", hours(0)},
            {"files", {{"org.example.browser", {{"path", "/opt/browser/bin/browser"}}}}},
            {"merged", {"2024-05-16"}}};
}

inline nlohmann::json addresses() {
    return {{"day", "2024-05"},
            {"programs", {{"org.example.browser", {{"93.184.216.34", {{"secure", 5}}}, {"*", {{"direct", 3}}}}}}},
            {"merged", {"2024-05-01", "2024-05-02"}},
            {"countries", {{"NL", {{"secure", 5}, {"directListed", 2}}}}}};
}

inline nlohmann::json trafficReport() {
    // The extra braces around connection() make a list with one element; without them, open would
    // be the connection object itself.
    return {{"open", {connection()}}, {"today", day()}};
}

inline nlohmann::json siteWatchSettingsSite() {
    return {{"host", "example.org"}, {"only", true}, {"countries", {"NL", "DE"}}, {"related", {"cdn.example.org"}}};
}

inline nlohmann::json siteWatchSettings() {
    return {{"sites", {siteWatchSettingsSite()}}, {"echo", "amazon"}};
}

inline nlohmann::json siteWatchReportSite() {
    // Times here and in the other samples end in fractions such as .25, .5 or .75, which a double
    // holds exactly, so they are written back with the same digits.
    return {{"host", "example.org"},
            {"directIP", "198.51.100.4"},
            {"direct", "NL"},
            {"viaServerIP", "203.0.113.9"},
            {"viaServer", "DE"},
            {"unmeasurable", true},
            {"byServer", true},
            {"viaServerCountries", {"DE", "FR"}},
            {"current", true},
            {"at", 120.25}};
}

inline nlohmann::json siteWatchReport() {
    return {{"sites", {siteWatchReportSite()}}, {"changedAt", 100.5}};
}

inline nlohmann::json splitRoutesShared() {
    return {{"site", "video.example.net"}, {"listed", "example.org"}};
}

inline nlohmann::json splitRoutesReport() {
    return {{"active", true},      {"sites", 12},     {"networks", 3},
            {"problem", "refused"}, {"leftOut", 5},    {"dnsProxy", true},
            {"shared", {splitRoutesShared()}}};
}

inline nlohmann::json ipInfo() {
    return {{"ip", "203.0.113.7"},      {"country", "NL"}, {"org", "Example Net"},
            {"region", "North Holland"}, {"byServer", true}, {"countries", {"NL", "DE"}}};
}

inline FilterEvent filterEvent() {
    // Returned as an event and not as JSON because the FilterStatus test compares it directly with
    // the decoded one.
    FilterEvent event(platform::Date{30.75}, "tracker.example", "203.0.113.5", "443", "org.example.browser", true, 2,
                      std::nullopt, "allowlist");
    event.closed = true;
    return event;
}

inline nlohmann::json filterStatus() {
    // Some flags are false on purpose: a writer that treated false as absent would drop their keys
    // and fail the round trip.
    return {{"mode", "enforce"},
            {"revertAt", 3600.5},
            {"listEntries", 42},
            {"route", "wg0"},
            {"tunnelUp", true},
            {"counts", {{"listed", 7}, {"blocked", 2}}},
            {"recent", {filterEvent()}},
            {"startedAt", 60.5},
            {"armed", true},
            {"lookupsPast", false},
            {"chosen", true},
            {"programsSearched", true},
            {"blockedToday", 2},
            {"yieldedToTamsel", false},
            {"proposedApps", {"org.example.vpn"}},
            {"connectingApps", {"org.example.vpn"}},
            {"filtering", true},
            {"ownLookups", {"tracker.example"}},
            {"closedUnseen", {"ads.example"}},
            {"elsewhere", true},
            {"mayTakeControl", true},
            {"rulesFailed", false},
            {"askingApps", {"org.example.other-vpn"}},
            {"signInBlocked", true},
            {"proxyClient", "org.example.proxy"},
            {"proxyUnchecked", "autoConf"},
            {"proxyOwner", "org.example.proxy-owner"},
            {"proxyElsewhere", true},
            {"siteWatch", siteWatchReport()},
            {"splitRoutes", splitRoutesReport()}};
}

inline SecureConnectionApp secureConnectionApp() {
    return {"org.example.vpn", SecureConnectionApp::State::allowed, "TEAM5678", "/opt/vpn/bin/vpn", "Example VPN"};
}

inline nlohmann::json tamselSettings() {
    // Three settings are given explicitly and the others keep the defaults of FilterConfig, so the
    // config document follows that type when it gains or loses a field.
    FilterConfig config;
    config.listMode = Policy::ListMode::blocklist;
    config.listText = "example.org\n";
    config.splitRoutes = true;
    return {{"config", config}, {"programs", {secureConnectionApp()}}};
}

}  // namespace fenwarden::samples
