/*
 * Pins down the format of the settings file: what the export writes, what the reader accepts, and
 * which of the two failures it reports otherwise. Most tests start from the fixture
 * complete.fenwarden, change one thing in its JSON and read it again, while the round trip and the
 * size test begin with values built in code. The reader returns either a Reading, which holds the
 * backup and the paths of unknown keys, or a Failure. Damage that a JSON library could not write
 * out is made on the raw text instead.
 */
#include "Fenwarden/Backup/SettingsBackup.h"

#include <functional>
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BuildPaths.h"
#include "Fenwarden/Core/Calendar.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/Settings/SettingsFixture.h"
#include "Platform/Storage/Files.h"

namespace fenwarden {
namespace {

using nlohmann::json;
using platform::Date;
using Failure = SettingsBackup::Failure;
using Reading = SettingsBackup::Reading;

// A fixture that cannot be read becomes an empty text, at which completeFile() throws, so no test
// runs on a half-built file.
std::string fixture(std::string_view name) {
    return platform::readTextFile(std::filesystem::path(FENWARDEN_FIXTURES_DIR) / "Backup" / name).value_or("");
}

// Parsed anew on each call, so a test may change its copy freely.
json completeFile() { return json::parse(fixture("complete.fenwarden")); }

std::variant<Reading, Failure> readText(std::string_view text) { return SettingsBackup::read(text); }
// dump() can write neither a repeated key nor invalid UTF-8. Tests that need those pass raw text
// to readText().
std::variant<Reading, Failure> readJSON(const json& file) { return SettingsBackup::read(file.dump()); }

// Dereferences without a check, so the literal must be a date that fromISO8601 accepts.
Date at(std::string_view iso8601) { return *Date::fromISO8601(iso8601); }

class SettingsFileTest : public ::testing::Test, protected testsupport::SettingsFixture {};

TEST_F(SettingsFileTest, RoundTrip) {
    auto settings = makeSettings();
    settings->listMode = Policy::ListMode::blocklist;
    settings->blockList = FilterSettings::TextList{"tracker.example", "10.0.0.0/8"};
    settings->closedList = FilterSettings::TextList{"ads.example"};
    settings->deniedApps = FilterSettings::TextList{"/usr/bin/telemetry", "org.example.Chat"};
    settings->launched = LaunchedRules{{"/usr/bin/telemetry"}, {{"/usr/bin/telemetry", {"/usr/bin/helper"}}}};
    ListLink link = testsupport::makeLink("https://lists.example/block.txt", Policy::ListMode::blocklist);
    // The entry count, both dates and the error are download state. They are set here so that
    // their absence from the export proves something.
    link.entries = 120;
    link.updated = Date{800000000};
    link.tried = Date{800000100};
    link.error = "timed out";
    // Given out of order on purpose: `removed` is a set, so the order of insertion must not
    // matter.
    link.removed = {"b.example", "a.example"};
    link.added = 3;
    link.dropped = 1;
    link.schedule = {UpdateSchedule::Interval::custom, UpdateSchedule::Days::weekday(3), 7, 45};
    ListLink closed = testsupport::makeLink("https://lists.example/closed.txt", Policy::ListMode::allowlist, true);
    closed.enabled = false;
    settings->links = std::vector<ListLink>{link, closed};
    settings->checkRoutes = false;
    settings->splitRoutes = true;
    settings->trafficStatistics = true;

    UIModel model;
    Site site;
    site.host = "news.example";
    site.name = "News";
    site.rule = CountryRule{CountryRule::Kind::except, {"US"}};
    site.close = true;
    site.related = std::vector<std::string>{"cdn.news.example"};
    // The second site has nothing but a host, so default values make the round trip as well.
    model.sites = std::vector<Site>{site, Site{.host = "plain.example"}};
    model.refreshInterval = 900;
    model.echoService = "dyn";
    model.showAlerts = false;
    model.showNotifications = false;
    model.checkForUpdates = true;
    model.openAtLogin = true;
    defaults->set("appearance", "dark");
    // The export takes its single language from this array, and it appears below as "de".
    defaults->set("AppleLanguages", platform::DefaultsValue::Array{"de"});
    // One program for each state. Only the two that were answered belong in the file, and the last
    // one has no team, so its entry is written without that key.
    const std::vector<SecureConnectionApp> apps{
        {"org.example.VPN", SecureConnectionApp::State::allowed, "TEAM1", std::nullopt, std::nullopt},
        {"org.example.Other", SecureConnectionApp::State::proposed, "TEAM2", std::nullopt, std::nullopt},
        {"system:ipsec", SecureConnectionApp::State::ignored, std::nullopt, std::nullopt, std::nullopt},
    };

    // The fraction of .75 is there to be lost: the file holds whole seconds.
    const auto backup = SettingsBackup::current(model, apps, *settings, Date{820000000.75}, *defaults);
    const std::string bytes = backup.encoded();

    // The eight keys in sorted order; no download state, no proposed answer.
    const auto written = nlohmann::ordered_json::parse(bytes);
    // Collected from an ordered_json, which keeps the order of the file. A plain json object sorts
    // its keys itself and would hide a wrong order.
    std::vector<std::string> keys;
    for (const auto& [key, value] : written.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"created", "externalIP", "format", "made", "preferences",
                                              "secureConnectionApps", "settings", "version"}));
    // 820000000 seconds after the start of 2001 in UTC, with the fraction cut off and not rounded
    // up to 41 seconds.
    EXPECT_EQ(written["created"], "2026-12-26T17:46:40Z");
    EXPECT_EQ(written["format"], "fenwarden-settings");
    EXPECT_EQ(written["version"], 1);
    EXPECT_EQ(written["preferences"]["appearance"], "dark");
    EXPECT_EQ(written["preferences"]["language"], "de");
    for (const auto& written : written["settings"]["links"]) {
        for (const char* key : {"entries", "updated", "tried", "error"}) EXPECT_FALSE(written.contains(key)) << key;
    }
    // The changes made to a list travel with its link, unlike the download state checked above.
    EXPECT_EQ(written["settings"]["links"][0]["added"], 3);
    EXPECT_EQ(written["secureConnectionApps"],
              nlohmann::ordered_json::parse(R"([{"id":"org.example.VPN","state":"allowed","team":"TEAM1"},
                              {"id":"system:ipsec","state":"ignored"}])"));

    // Read back: the same values, "created" to the second, nothing unknown.
    const auto read = readText(bytes);
    ASSERT_TRUE(std::holds_alternative<Reading>(read));
    SettingsBackup expected = backup;
    // The only adjustment: whatever else current() put into the backup has to survive writing and
    // reading unchanged.
    expected.created = Date{820000000};
    EXPECT_EQ(std::get<Reading>(read).backup, expected);
    EXPECT_TRUE(std::get<Reading>(read).unknown.empty());
    EXPECT_EQ(expected.settings.links[0].removed, (std::set<std::string>{"a.example", "b.example"}));

    // The store keeps its dates as numbers.
    ListLink stored = link;
    // The opposite of the settings file, where a link's date has to be text: a number there costs
    // the link, as a row of the Failures test shows.
    EXPECT_TRUE(json(stored)["updated"].is_number());
    FilterSettings::Snapshot snapshot;
    snapshot.links = {stored};
    EXPECT_TRUE(json(snapshot)["links"][0]["tried"].is_number());
}

// The outcome of a file: a value that passes the check, or a failure.
struct Outcome {
    // When set, the reader must report exactly this failure, and `check` is not called.
    std::optional<Failure> failure{};
    // Accepts any value by default, so an empty Outcome asks only that the file can be read.
    std::function<void(const SettingsBackup&)> check = [](const SettingsBackup&) {};
};

TEST_F(SettingsFileTest, Failures) {
    const auto unreadable = Outcome{Failure::unreadable};
    const auto newer = Outcome{Failure::newer};
    const auto readable = Outcome{};
    struct Row {
        // Shown by SCOPED_TRACE when the row fails, since the rows share the same assertions.
        const char* label;
        std::function<void(json&)> change;
        Outcome outcome;
    };
    // The rows also fix the order of the checks. The format comes first: a foreign file with
    // version 2 is unreadable, not newer. The version comes next, before the rest is looked at:
    // version 2 with broken settings is newer. A version counts by its numeric value, so 2.0 and
    // 1e3 are newer, while 1.5, true and the text "2" are unreadable. UINT64_MAX must not turn
    // into -1 on the way to a signed integer, because -1 is accepted as an old version.
    const Row rows[] = {
        {"unchanged", [](json&) {}, {std::nullopt, [](const SettingsBackup& backup) {
             EXPECT_EQ(backup.settings.ownList, (std::vector<std::string>{"mail.example", "docs.example"}));
             // Later rows narrow the accepted form of this date: whole seconds, and a capital Z or
             // an offset with a colon. 10:15:30+01:00 is therefore read as 09:15:30Z, while +0100,
             // a small z, a fraction or a number refuses the file.
             EXPECT_EQ(backup.created, at("2026-03-02T09:15:30Z"));
             EXPECT_EQ(backup.preferences.language, "de");
         }}},
        {"no format, version 2", [](json& file) { file.erase("format"); file["version"] = 2; }, unreadable},
        {"other format, version 2", [](json& file) { file["format"] = "other"; file["version"] = 2; }, unreadable},
        {"format not text", [](json& file) { file["format"] = json::array({"fenwarden-settings"}); }, unreadable},
        {"version 2, rest unreadable", [](json& file) { file["version"] = 2; file["settings"] = 5; }, newer},
        {"version 2.0", [](json& file) { file["version"] = 2.0; }, newer},
        {"version 1e3", [](json& file) { file["version"] = 1e3; }, newer},
        {"version 18446744073709551615", [](json& file) { file["version"] = UINT64_MAX; }, newer},
        {"version \"2\"", [](json& file) { file["version"] = "2"; }, unreadable},
        {"version true", [](json& file) { file["version"] = true; }, unreadable},
        {"version 1.5", [](json& file) { file["version"] = 1.5; }, unreadable},
        {"version 0", [](json& file) { file["version"] = 0; }, {std::nullopt, [](const SettingsBackup& backup) {
             // Versions below the current one are read, and the number is kept as it stands in the
             // file.
             EXPECT_EQ(backup.version, 0);
         }}},
        {"version -1", [](json& file) { file["version"] = -1; }, readable},
        {"no version", [](json& file) { file.erase("version"); }, unreadable},
        {"no made", [](json& file) { file.erase("made"); }, unreadable},
        {"settings with only listMode", [](json& file) { file["settings"] = {{"listMode", "blocklist"}}; },
         {std::nullopt, [](const SettingsBackup& backup) {
              // Inside `settings` a missing key, or one of the wrong type, falls back to its
              // default. That leniency ends at the object itself: a list or null in its place
              // refuses the file.
              FilterSettings::Snapshot expected;
              expected.listMode = Policy::ListMode::blocklist;
              EXPECT_EQ(backup.settings, expected);
          }}},
        {"settings of wrong types", [](json& file) { file["settings"] = {{"ownList", 3}, {"checkLookups", "no"}}; },
         {std::nullopt, [](const SettingsBackup& backup) { EXPECT_EQ(backup.settings, FilterSettings::Snapshot{}); }}},
        {"settings not an object", [](json& file) { file["settings"] = json::array(); }, unreadable},
        {"settings null", [](json& file) { file["settings"] = nullptr; }, unreadable},
        {"link without url", [](json& file) {
             // The broken link comes first and an intact one second, so the row shows that reading
             // goes on after the one it drops.
             auto second = file["settings"]["links"][0];
             second["url"] = "https://lists.example/second.txt";
             file["settings"]["links"][0].erase("url");
             file["settings"]["links"].push_back(second);
         }, {std::nullopt, [](const SettingsBackup& backup) {
             // Checked with ASSERT because the next line indexes the list. It leaves only this
             // lambda, not the test.
             ASSERT_EQ(backup.settings.links.size(), 1u);
             EXPECT_EQ(backup.settings.links[0].url, "https://lists.example/second.txt");
         }}},
        {"link without schedule", [](json& file) { file["settings"]["links"][0].erase("schedule"); },
         {std::nullopt, [](const SettingsBackup& backup) {
              // A link can do without a schedule and gets the default one, whereas a link without
              // a URL is dropped.
              ASSERT_EQ(backup.settings.links.size(), 1u);
              EXPECT_EQ(backup.settings.links[0].schedule, UpdateSchedule{});
          }}},
        {"link updated as a number", [](json& file) { file["settings"]["links"][0]["updated"] = 5; },
         {std::nullopt, [](const SettingsBackup& backup) { EXPECT_TRUE(backup.settings.links.empty()); }}},
        {"link updated as text", [](json& file) { file["settings"]["links"][0]["updated"] = "2026-03-01T10:00:00+01:00"; },
         {std::nullopt, [](const SettingsBackup& backup) {
              // 10:00 at +01:00 is 09:00 UTC. Links accept dates with an offset just like
              // `created`, and the row before shows that a number drops the link but not the file.
              ASSERT_EQ(backup.settings.links.size(), 1u);
              EXPECT_EQ(backup.settings.links[0].updated, at("2026-03-01T09:00:00Z"));
          }}},
        {"created with a fraction", [](json& file) { file["created"] = "2026-03-02T09:15:30.5Z"; }, unreadable},
        {"created in a 13th month", [](json& file) { file["created"] = "2026-13-02T09:15:30Z"; }, unreadable},
        {"created with z", [](json& file) { file["created"] = "2026-03-02T09:15:30z"; }, unreadable},
        {"created with +0100", [](json& file) { file["created"] = "2026-03-02T10:15:30+0100"; }, unreadable},
        {"created as a number", [](json& file) { file["created"] = 794135730; }, unreadable},
        {"created with +01:00", [](json& file) { file["created"] = "2026-03-02T10:15:30+01:00"; },
         {std::nullopt, [](const SettingsBackup& backup) { EXPECT_EQ(backup.created, at("2026-03-02T09:15:30Z")); }}},
        {"answer proposed", [](json& file) { file["secureConnectionApps"][0]["state"] = "proposed"; }, readable},
        {"answer of unknown state", [](json& file) { file["secureConnectionApps"][0]["state"] = "maybe"; }, unreadable},
        {"answer without id", [](json& file) { file["secureConnectionApps"][0].erase("id"); }, unreadable},
        {"answer with a team number", [](json& file) { file["secureConnectionApps"][0]["team"] = 7; }, unreadable},
        {"answers not a list", [](json& file) { file["secureConnectionApps"] = json::object(); }, unreadable},
        {"site without host", [](json& file) { file["externalIP"]["sites"][0].erase("host"); }, unreadable},
        {"site of unknown rule", [](json& file) { file["externalIP"]["sites"][0]["rule"]["kind"] = "most"; }, unreadable},
        {"refresh as text", [](json& file) { file["externalIP"]["refresh"] = "300"; }, unreadable},
        {"echo taken as it stands", [](json& file) { file["externalIP"]["echo"] = "nobody"; },
         {std::nullopt, [](const SettingsBackup& backup) { EXPECT_EQ(backup.externalIP.echo, "nobody"); }}},
        {"no externalIP", [](json& file) { file.erase("externalIP"); }, unreadable},
        {"preferences without notifications", [](json& file) { file["preferences"].erase("notifications"); }, unreadable},
        {"language null", [](json& file) { file["preferences"]["language"] = nullptr; },
         {std::nullopt, [](const SettingsBackup& backup) { EXPECT_EQ(backup.preferences.language, std::nullopt); }}},
        {"language of a number", [](json& file) { file["preferences"]["language"] = 1; }, unreadable},
        {"top level a list", [](json& file) { file = json::array({file}); }, unreadable},
    };
    // Links are the only list read leniently here. In the rows for answers and sites, one bad
    // element refuses the whole file: an unknown state, a missing id or host, an unknown rule. The
    // state "proposed" passes because it is a known state, even though the export does not write
    // it.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // A fresh copy for each row, so that changes do not add up.
        json file = completeFile();
        row.change(file);
        const auto read = readJSON(file);
        if (row.outcome.failure) {
            // Has to come before std::get, which throws when the variant holds the other
            // alternative.
            ASSERT_TRUE(std::holds_alternative<Failure>(read));
            EXPECT_EQ(std::get<Failure>(read), *row.outcome.failure);
        } else {
            ASSERT_TRUE(std::holds_alternative<Reading>(read));
            // Runs inside the SCOPED_TRACE above, so a failed expectation in the lambda still
            // names its row.
            row.outcome.check(std::get<Reading>(read).backup);
        }
    }
}

TEST_F(SettingsFileTest, UnknownKeys) {
    json file = completeFile();
    file["settings-x"] = 1;  // sorts before "settings.…" but is walked after it
    file["aaa"] = {{"b", 1}};
    file["settings"]["zz"] = true;
    // A second link made from the first, so that one unknown key can occur in two elements of the
    // same list.
    file["settings"]["links"].push_back(file["settings"]["links"][0]);
    file["settings"]["links"][1]["url"] = "https://lists.example/second.txt";
    // Set in both links but expected once: paths name the list as links[] without an index, and
    // equal paths are merged.
    for (auto& link : file["settings"]["links"]) link["k"] = 1;
    file["settings"]["links"][0]["b"] = json::object();
    file["settings"]["links"][1]["closed"] = false;  // dropped on reading
    // The keys below deniedExcept are data, namely programs, and not names of the format. Neither
    // this one nor the next may be reported.
    file["settings"]["launched"]["deniedExcept"]["org.example.Extra"] = json::array({"x"});
    file["settings"]["launched"]["deniedExcept"]["/usr/bin/telemetry"] = json::array({"y"});
    // A null team reads as no team and its path is still listed. A number in the same place
    // refuses the file, as a row of the Failures test shows.
    file["secureConnectionApps"][0]["team"] = nullptr;
    file["externalIP"]["sites"][0]["rule"]["note"] = "x";

    const auto read = readJSON(file);
    ASSERT_TRUE(std::holds_alternative<Reading>(read));
    const auto& reading = std::get<Reading>(read);
    EXPECT_EQ(reading.backup.secureConnectionApps[0].team, std::nullopt);
    // The order is that of walking the sorted keys level by level. "settings" sorts before
    // "settings-x", so everything below it comes first. Sorting the finished paths as text would
    // put "settings-x" ahead, because "-" comes before "." in ASCII.
    EXPECT_EQ(reading.unknown, (std::vector<std::string>{
                                   "aaa",
                                   "externalIP.sites[].rule.note",
                                   "secureConnectionApps[].team",
                                   "settings.links[].b",
                                   "settings.links[].closed",
                                   "settings.links[].k",
                                   "settings.zz",
                                   "settings-x",
                               }));
}

TEST_F(SettingsFileTest, FileName) {
    EXPECT_EQ(SettingsBackup::fileName(at("2026-03-02T12:00:00Z"), Calendar("UTC")),
              "Fenwarden Settings 2026-03-02.fenwarden");
    // 23:30 UTC on March 1 is 08:30 on March 2 in Tokyo. The name uses the day of the given
    // calendar, so the same moment gets another date with UTC below.
    EXPECT_EQ(SettingsBackup::fileName(at("2026-03-01T23:30:00Z"), Calendar("Asia/Tokyo")),
              "Fenwarden Settings 2026-03-02.fenwarden");
    EXPECT_EQ(SettingsBackup::fileName(at("2026-03-01T23:30:00Z"), Calendar("UTC")),
              "Fenwarden Settings 2026-03-01.fenwarden");
}

TEST_F(SettingsFileTest, Hostile) {
    const std::string valid = fixture("complete.fenwarden");
    std::string notUTF8 = valid;
    // Replaces the four bytes of "mail" with four others. 0xFF and 0xFE occur nowhere in valid
    // UTF-8, and the JSON around them stays intact.
    notUTF8.replace(notUTF8.find("mail.example"), 4, "m\xFF\xFEl");
    std::string repeatedKey = valid;
    // Inserts a second "format" with a valid value in front of "made", so the repetition itself is
    // the only reason to refuse the file.
    repeatedKey.replace(repeatedKey.find("\"made\""), 0, "\"format\": \"fenwarden-settings\",\n  ");
    std::string nestedInText = valid;
    // The six characters replaced include the quotes, and the new text brings its own. All the
    // brackets therefore lie inside one string.
    nestedInText.replace(nestedInText.find("\"News\""), 6, "\"" + std::string(100000, '[') + "\"");

    std::string nestedObjects;
    // Closed again in the table with 65 braces around the value 1. The text is well-formed JSON,
    // and only its depth can be the reason for refusing it.
    for (int level = 0; level < 65; ++level) nestedObjects += "{\"a\":";

    // Where possible a row breaks one rule only. The file over the limit is padded with spaces,
    // which JSON allows after the document, so just its size is wrong. The text with the NUL needs
    // its length of 3 spelled out, since a constructor without it would stop at the zero byte.
    const std::pair<const char*, std::string> unreadableFiles[] = {
        {"empty", ""},
        {"not UTF-8", notUTF8},
        {"byte-order mark", "\xEF\xBB\xBF" + valid},
        {"the limit + 1", valid + std::string(SettingsBackup::largestFile + 1 - valid.size(), ' ')},
        {"100,000 nested arrays", std::string(100000, '[') + std::string(100000, ']')},
        {"65 nested objects", nestedObjects + "1" + std::string(65, '}')},
        {"repeated key", repeatedKey},
        {"cut short", valid.substr(0, valid.size() / 2)},
        {"two documents", valid + valid},
        {"NUL", std::string("{\0}", 3)},
    };
    for (const auto& [label, bytes] : unreadableFiles) {
        SCOPED_TRACE(label);
        const auto read = readText(bytes);
        ASSERT_TRUE(std::holds_alternative<Failure>(read));
        EXPECT_EQ(std::get<Failure>(read), Failure::unreadable);
    }
    // Brackets inside texts are no nesting; a file of the limit is still read.
    EXPECT_TRUE(std::holds_alternative<Reading>(readText(nestedInText)));
    // The padding brings the file to exactly largestFile bytes. With the row that has one byte
    // more, this makes the limit inclusive.
    EXPECT_TRUE(
        std::holds_alternative<Reading>(readText(valid + std::string(SettingsBackup::largestFile - valid.size(), ' '))));
}

// The reader reads every file the export writes: the largest the limit
// allows, and nothing larger is written.
TEST_F(SettingsFileTest, TheLargestFileWrittenReadsBack) {
    SettingsBackup backup;
    backup.made = "1.0 (1)";
    backup.created = at("2026-03-02T10:00:00Z");
    // The values for refresh and echo are ordinary ones. Only the length of ownList is meant to
    // decide the size.
    backup.externalIP = {{}, 300, "auto", true};
    // Names as long as names get, so that the limit is reached in few entries.
    const auto name = [](size_t index) {
        const std::string number = std::to_string(index);
        // The length is always 253: for index 0 that is 244 letters, one digit and the 8
        // characters of ".example". A longer number takes away as many letters, so every entry
        // adds the same number of bytes.
        return std::string(253 - number.size() - 8, 'a') + number + ".example";
    };
    auto& list = backup.settings.ownList;
    list = {name(0)};
    // Size with one entry, including everything around the list.
    const size_t first = backup.encoded().size();
    list.push_back(name(1));
    // The cost of one more entry, with its quotes, separator and whatever whitespace the encoder
    // adds.
    const size_t each = backup.encoded().size() - first;
    // The most entries that still fit, as the division rounds down. With a limit of 1000, a first
    // size of 400 and 260 for each entry, count is 1 + 600 / 260 = 3, which makes 920 bytes. A
    // fourth entry would make 1180.
    const size_t count = 1 + (SettingsBackup::largestFile - first) / each;
    // Starts at 2, as the two names used for measuring are already in the list.
    for (size_t index = list.size(); index < count; ++index) list.push_back(name(index));

    const auto bytes = backup.encodedWithinLimit();
    ASSERT_TRUE(bytes);
    // Less than one entry of room is left, so the file really is the largest this list can give.
    EXPECT_GT(bytes->size(), SettingsBackup::largestFile - each);
    const auto read = SettingsBackup::read(*bytes);
    ASSERT_TRUE(std::holds_alternative<Reading>(read));
    EXPECT_EQ(std::get<Reading>(read).backup, backup);
    EXPECT_TRUE(std::get<Reading>(read).unknown.empty());

    // `count` is the first index not yet used, so this adds exactly one name of the same length
    // and passes the limit. The export then returns nothing instead of a file the reader would
    // refuse.
    list.push_back(name(count));
    EXPECT_FALSE(backup.encodedWithinLimit()) << "one entry more could not be read back";
}

}  // namespace
}  // namespace fenwarden
