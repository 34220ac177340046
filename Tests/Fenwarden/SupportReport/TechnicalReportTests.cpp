/*
 * Checks what the technical report attached to a problem report contains, and what it must leave
 * out. Settings and filter status are each reduced to a JSON value, in which private details are
 * dropped, counted or shortened. The two are then joined into one text with sorted keys, and old
 * events are removed while it is too long. The tests take these steps one by one, then the wording
 * of the setup state and the system line, and finally compare the bridge's report with the same
 * steps done by hand.
 */
#include "Fenwarden/SupportReport/TechnicalReport.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BuildPaths.h"
#include "Fenwarden/Bridge/BridgeFixture.h"
#include "Fenwarden/Settings/SettingsFixture.h"
#include "Platform/Text/Text.h"

namespace fenwarden {
namespace {

using nlohmann::json;
using FilterSetup = FilterController::Setup;

const std::filesystem::path fixtures = std::filesystem::path(FENWARDEN_FIXTURES_DIR) / "SupportReport";

std::vector<std::string> keysOf(const json& object) {
    std::vector<std::string> keys;
    // `json` keeps its keys sorted, so this tells which keys there are, not their order in the
    // text. `sortedEverywhere` checks the order.
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

// Whether every object of the text, at every level, has its keys in order.
bool sortedEverywhere(const nlohmann::ordered_json& value) {
    if (value.is_object()) {
        // No key sorts before the empty string, so the first one passes. `ordered_json` keeps the
        // order of the text, without which this check could not fail.
        std::string previous;
        for (const auto& [key, element] : value.items()) {
            if (key < previous || !sortedEverywhere(element)) return false;
            previous = key;
        }
    } else if (value.is_array()) {
        for (const auto& element : value) {
            if (!sortedEverywhere(element)) return false;
        }
    }
    return true;
}

// `count` events whose hosts are `size` bytes long, the n-th named by n.
json events(size_t count, size_t size) {
    json recent = json::array();
    for (size_t index = 0; index < count; ++index) {
        // The number stands before the padding, so `keptEvents` can read it back up to the first
        // `x`: `17xxx` gives 17.
        recent.push_back({{"host", std::to_string(index) + std::string(size, 'x')}, {"blocked", true}});
    }
    return recent;
}

// The number of recent events kept, and the first one's number.
std::pair<size_t, std::string> keptEvents(const std::string& text) {
    const auto recent = json::parse(text)["status"]["recent"];
    if (recent.empty()) return {0, ""};
    const auto host = recent[0]["host"].get<std::string>();
    return {recent.size(), host.substr(0, host.find('x'))};
}

class TechnicalReportTest : public ::testing::Test, protected testsupport::SettingsFixture {};

TEST_F(TechnicalReportTest, WithoutStatusTheTenKeys) {
    auto settings = makeSettings();
    settings->closedList = FilterSettings::TextList{"a.example", "b.example"};
    settings->deniedApps = FilterSettings::TextList{"/usr/bin/secret-tool"};
    ListLink disabled = testsupport::makeLink("https://lists.example/off.txt");
    disabled.enabled = false;
    // Three links of which one is disabled, so two are expected: only enabled ones are counted.
    settings->links = std::vector<ListLink>{testsupport::makeLink("https://lists.example/a.txt"), disabled,
                                            testsupport::makeLink("https://lists.example/c.txt", Policy::ListMode::allowlist, true)};
    settings->checkRoutes = false;

    const auto text = limitedTechnicalReport(reportSettings(*settings, FilterSetup::ready()), std::nullopt, false);
    const auto report = json::parse(text);
    // The whole list is compared, so a new key fails here until it is added. Without a status
    // there is no `status` key either.
    EXPECT_EQ(keysOf(report), (std::vector<std::string>{"app", "checkLookups", "checkRoutes", "closed", "closedPrograms",
                                                        "listMode", "setup", "splitRoutes", "subscriptions", "system"}));
    EXPECT_EQ(report["closed"], 2);
    EXPECT_EQ(report["closedPrograms"], 1);
    EXPECT_EQ(report["subscriptions"], 2);
    EXPECT_EQ(report["checkRoutes"], false);
    EXPECT_EQ(report["listMode"], "allowlist");
    EXPECT_EQ(report["setup"], "ready");
    EXPECT_TRUE(report["app"].get<std::string>().starts_with("Fenwarden "));
    // The whole text is searched, so a site, program or list address is found under whatever key
    // it slipped in.
    EXPECT_EQ(text.find("a.example"), std::string::npos);
    EXPECT_EQ(text.find("secret-tool"), std::string::npos);
    EXPECT_EQ(text.find("lists.example"), std::string::npos);
}

TEST_F(TechnicalReportTest, StatusFilters) {
    // Each row has a status and what must be left of it. Keys not known to the filter are dropped,
    // so a new one stays out of the report until the filter lets it through. A known key whose
    // value has an unexpected shape is passed on unchanged.
    struct Row {
        const char* label;
        // In these braces, a list made up of pairs that begin with a text becomes an object, and
        // any other list an array. An extra or missing pair of braces changes the shape being
        // tested.
        json status;
        json filtered;
    } rows[] = {
        {"unknown and private keys dropped", {{"mode", "enforce"}, {"mayTakeControl", true}, {"later", 1}},
         {{"mode", "enforce"}}},
        {"a program path as its file name", {{"proxyClient", "/usr/bin/curl"}, {"proxyOwner", "privoxy"}},
         {{"proxyClient", "curl"}, {"proxyOwner", "privoxy"}}},
        {"lists of texts", {{"proposedApps", {"/opt/VPN/bin/vpn/", "org.example.VPN"}}, {"closedUnseen", json::array()}},
         {{"proposedApps", {"vpn", "org.example.VPN"}}, {"closedUnseen", json::array()}}},
        {"a list of another shape", {{"askingApps", {1, "/usr/bin/x"}}}, {{"askingApps", {1, "/usr/bin/x"}}}},
        {"events' programs", {{"recent", {{{"app", "/usr/lib/firefox/firefox"}, {"host", "a/b"}}, {{"app", "org.example"}}}}},
         {{"recent", {{{"app", "firefox"}, {"host", "a/b"}}, {{"app", "org.example"}}}}}},
        {"events of another shape", {{"recent", {{{"app", "/usr/bin/x"}}, "text"}}}, {{"recent", {{{"app", "/usr/bin/x"}}, "text"}}}},
        {"sites without addresses",
         {{"siteWatch", {{"sites", {{{"host", "news.example"}, {"directIP", "192.0.2.1"}, {"viaServerIP", "198.51.100.2"},
                                     {"state", "ok"}}}}, {"enabled", true}}}},
         {{"siteWatch", {{"sites", {{{"state", "ok"}}}}, {"enabled", true}}}}},
        {"sites of another shape", {{"siteWatch", {{"sites", {"news.example"}}}}}, {{"siteWatch", {{"sites", {"news.example"}}}}}},
        {"shared routes counted", {{"splitRoutes", {{"shared", {{{"host", "a"}}, {{"host", "b"}}}}, {"on", true}}}},
         {{"splitRoutes", {{"shared", 2}, {"on", true}}}}},
        {"no shared routes", {{"splitRoutes", {{"shared", json::array()}}}}, {{"splitRoutes", {{"shared", 0}}}}},
        {"shared of another shape", {{"splitRoutes", {{"shared", {{"host", "a"}}}}}}, {{"splitRoutes", {{"shared", {{"host", "a"}}}}}}},
    };
    // Paths are cut to their last part, even with a slash at the end: `/opt/VPN/bin/vpn/` gives
    // `vpn`, while `org.example.VPN` has no slash and stays. One number in a list of programs
    // leaves the whole list alone. An event's host keeps its slash, as `a/b` is no program.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(filteredStatus(row.status), row.filtered);
    }
    // The whole record, as it travels: 29 of its keys at most.
    FilterStatus status;
    status.mayTakeControl = true;
    status.proxyClient = "/usr/bin/curl";
    status.splitRoutes = SplitRoutesReport{};
    const auto reported = reportStatus(status);
    EXPECT_FALSE(reported.contains("mayTakeControl"));
    EXPECT_EQ(reported["proxyClient"], "curl");
    // Present although this status sets no start time.
    EXPECT_TRUE(reported.contains("startedAt"));
}

TEST_F(TechnicalReportTest, PrettyAndCompactSortedAtEveryLevel) {
    // The keys are written out of order at each level, inside an array as well.
    const json report = {{"b", 1}, {"a", {{"z", 1}, {"y", {{{"d", 1}, {"c", 2}}}}}}};
    const json status = {{"recent", {{{"time", 5}, {"app", "x"}}}}, {"mode", "enforce"}};
    const auto compact = technicalReportText(report, status, false);
    const auto pretty = technicalReportText(report, status, true);
    EXPECT_EQ(compact.find('\n'), std::string::npos);
    EXPECT_NE(pretty.find("\n  \"a\": {"), std::string::npos);
    for (const auto& text : {compact, pretty}) {
        // Parsed as `ordered_json`, because plain `json` would sort the keys itself and hide a
        // wrong order.
        EXPECT_TRUE(sortedEverywhere(nlohmann::ordered_json::parse(text))) << text;
        EXPECT_EQ(json::parse(text)["status"], status);
    }
    EXPECT_EQ(technicalReportText(report, std::nullopt, false), R"({"a":{"y":[{"c":2,"d":1}],"z":1},"b":1})");
}

TEST_F(TechnicalReportTest, TrimsTheOldestEventsToTheLimit) {
    // Empty, so that the events make up nearly the whole size. They are numbered from the oldest,
    // so the first number kept equals the number dropped.
    const json report = json::object();
    // 3 → 2 → 1: fewer than four lose one each time.
    EXPECT_EQ(keptEvents(limitedTechnicalReport(report, json{{"recent", events(3, 120000)}}, false)),
              (std::pair<size_t, std::string>{1, "2"}));
    // 40 → 30 → 23: a quarter, rounded down, each time.
    EXPECT_EQ(keptEvents(limitedTechnicalReport(report, json{{"recent", events(40, 8000)}}, true)),
              (std::pair<size_t, std::string>{23, "17"}));
    // 50 events of 10 kB.
    const auto fifty = limitedTechnicalReport(report, json{{"recent", events(50, 10000)}}, false);
    // The count goes 50, 38, 29, 22, 17, losing 12, 9, 7 and 5. With 22 events the text is still
    // over 220,000 bytes and too long; 17 fit, and the first of them is number 33.
    EXPECT_LE(fifty.size(), reportSizeLimit);
    EXPECT_EQ(keptEvents(fifty), (std::pair<size_t, std::string>{17, "33"}));

    // Exactly at the limit the text stays; one byte more loses an event.
    const auto sized = [&](size_t total) {
        json status = {{"recent", events(1, 1)}, {"pad", ""}};
        // Measured with an empty pad. Each `p` adds one byte, so a pad of `total - base` gives
        // exactly `total`. The total must not be below the base, or the unsigned difference wraps
        // around.
        const size_t base = technicalReportText(report, status, false).size();
        status["pad"] = std::string(total - base, 'p');
        return status;
    };
    const auto atLimit = limitedTechnicalReport(report, sized(reportSizeLimit), false);
    EXPECT_EQ(atLimit.size(), reportSizeLimit);
    EXPECT_EQ(keptEvents(atLimit).first, 1u);
    const auto overLimit = limitedTechnicalReport(report, sized(reportSizeLimit + 1), false);
    // A single event is fewer than four, so one is dropped, and that was the last.
    EXPECT_EQ(keptEvents(overLimit).first, 0u);
    // Nothing left to drop: over the limit, as it is.
    const json noEvents = {{"pad", std::string(reportSizeLimit, 'p')}};
    // The pad alone fills the limit, and the braces and key go beyond it. With no events to
    // remove, trimming has to stop and return the text unchanged.
    EXPECT_EQ(limitedTechnicalReport(report, noEvents, false), technicalReportText(report, noEvents, false));
}

TEST_F(TechnicalReportTest, InvalidTextIsReplaced) {
    FilterStatus status;
    // The literal is split because a hex escape takes in every hex digit that follows, and the `0`
    // would become part of it.
    status.route = std::string("eth\xFF""0");
    // `\xC3` opens a two-byte character that is cut short, and `\xFE` occurs nowhere in UTF-8. The
    // JSON library throws on such bytes by default when writing, so they must be replaced for a
    // report to come out.
    status.recent = {FilterEvent(platform::Date{1}, std::string("bad\xC3"), std::nullopt, std::nullopt,
                                 std::string("/usr/bin/\xFEtool"), true, 1, std::nullopt, std::nullopt)};
    const auto text = limitedTechnicalReport(json::object(), reportStatus(status), true);
    EXPECT_TRUE(platform::text::isValidUTF8(text));
    EXPECT_EQ(json::parse(text)["status"]["route"], "eth\uFFFD0");
}

TEST_F(TechnicalReportTest, SetupStates) {
    struct Row {
        FilterSetup setup;
        const char* text;
    } rows[] = {
        {FilterSetup::waiting(), "waiting"},
        {FilterSetup::installing(), "installing"},
        {FilterSetup::needsApproval(), "needsApproval"},
        {FilterSetup::ready(), "ready"},
        {FilterSetup::removed(), "removed"},
        {FilterSetup::failed("plain"), R"(failed("plain"))"},
        {FilterSetup::failed("say \"no\" \\ twice"), R"(failed("say \"no\" \\ twice"))"},
        {FilterSetup::failed("a\nb\rc\td"), R"(failed("a\nb\rc\td"))"},
        {FilterSetup::failed(std::string("nul\0end", 7)), R"(failed("nul\0end"))"},
        {FilterSetup::failed("esc\x1b del\x7f bell\a"), R"(failed("esc\u{1B} del\u{7F} bell\u{7}"))"},
        {FilterSetup::failed("next line\xC2\x85 ok é"), "failed(\"next line\\u{85} ok é\")"},
    };
    for (const auto& row : rows) EXPECT_EQ(setupText(row.setup), row.text);
}

TEST_F(TechnicalReportTest, SystemVersionLine) {
    struct Row {
        // Tried in order: a missing file is passed over for the next. When none is left, the line
        // is the kernel's part alone, without brackets.
        std::vector<std::filesystem::path> files;
        const char* line;
    } rows[] = {
        {{fixtures / "os-release-debian"}, "Debian GNU/Linux 12 (Linux 6.1.0-18-amd64)"},
        {{fixtures / "missing", fixtures / "os-release-debian"}, "Debian GNU/Linux 12 (Linux 6.1.0-18-amd64)"},
        {{fixtures / "os-release-rolling"}, "Arch Linux (Linux 6.1.0-18-amd64)"},
        {{fixtures / "os-release-escaped"}, "Some \"Quoted\" OS 1.0 (Linux 6.1.0-18-amd64)"},
        {{fixtures / "os-release-no-name"}, "Linux 3 (Linux 6.1.0-18-amd64)"},
        {{fixtures / "missing"}, "Linux 6.1.0-18-amd64"},
    };
    // The kernel's release is passed in, so the expected lines do not depend on the machine. The
    // rolling system shows that a missing version leaves no gap.
    for (const auto& row : rows) EXPECT_EQ(systemVersionLine(row.files, "6.1.0-18-amd64"), row.line);
    // Without arguments the machine's own files and kernel are used, so no more than this part can
    // be expected.
    EXPECT_TRUE(systemVersionLine().find("Linux ") != std::string::npos);
}

// What the problem report attaches is the bridge's report.
TEST(TechnicalReportBridgeTest, TheFormsReportIsTheBridges) {
    testing::BridgeWorld world;
    world.bridge->start();
    // Set after the start, yet counted below: the report is built from the settings as they are
    // when it is asked for.
    world.settings->closedList = FilterSettings::TextList{"a.example"};
    const auto withoutStatus = json::parse(world.updates.callbacks.report(true));
    EXPECT_FALSE(withoutStatus.contains("status"));
    EXPECT_EQ(withoutStatus["closed"], 1);

    FilterStatus status;
    status.mode = Policy::Mode::enforce;
    status.proxyOwner = "/usr/sbin/privoxy";
    // The next call picks up the latest status, with no new start of the bridge.
    world.controller->latest = status;
    const auto text = world.updates.callbacks.report(true);
    // Built by hand from the same settings, setup and status, so the bridge may neither add to the
    // report nor skip the filter or the limit.
    EXPECT_EQ(text, limitedTechnicalReport(reportSettings(*world.settings, world.controller->setup), reportStatus(status), true));
    EXPECT_EQ(json::parse(text)["status"]["proxyOwner"], "privoxy");
    // The argument reaches the writer: `false` gives the report on one line.
    EXPECT_EQ(world.updates.callbacks.report(false).find('\n'), std::string::npos);
    world.time.settle();
}

}  // namespace
}  // namespace fenwarden
