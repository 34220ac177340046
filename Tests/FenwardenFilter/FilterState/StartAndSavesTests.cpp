/*
 * Exercises what the filter state reads at its start and what it later writes to its folder:
 * config.json, memory.json and the running file. A test puts its files in place before the first
 * call of state(), then changes the state and lets queued work run with time.settle or
 * time.advance before it looks at the disk. A central rule is that a config not fully understood
 * stays on disk untouched until apply() brings new settings.
 */
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "FilterStateFixture.h"
#include "Platform/Storage/Files.h"
#include "Platform/Data/JSON.h"

namespace fenwarden::testing {
namespace {

// The folder is made up front, so that place() can write into it before the first state().
class StartAndSavesTest : public FilterStateTest {
protected:
    void SetUp() override {
        FilterStateTest::SetUp();
        StateFolder::makeFolder(folder);
    }

    void place(const std::string& name, const std::string& text) {
        ASSERT_TRUE(platform::writeFileAtomically(folder / name, text));
    }
    std::optional<std::string> contents(const std::string& name) { return platform::readTextFile(folder / name); }
    std::optional<nlohmann::json> stored(const std::string& name) {
        auto text = contents(name);
        return text ? platform::parseJSON(*text) : std::nullopt;
    }
};

using Read = std::pair<std::optional<FilterConfig>, bool>;

FilterConfig withOffMode() {
    FilterConfig config;
    config.mode = Policy::Mode::off;
    config.trafficStatistics = true;
    return config;
}

FilterConfig withLongList() {
    FilterConfig config;
    config.listMode = Policy::ListMode::allowlist;
    for (int index = 0; index < 300; ++index) config.listText += "site" + std::to_string(index) + ".example\n";
    return config;
}

// The second half of a Read tells whether the bytes were taken in part. It covers more than lost
// values: a default that is spelled out, such as splitRoutes false, sets it too, though the config
// read is the same as without that key. A faulty value or an unknown mode falls back to the
// default of that one key, while bytes that are no JSON object give no config at all.
TEST(FilterStateReadConfig, WhatCountsAsReadInPart) {
    const auto text = [](const FilterConfig& config) { return platform::compactJSON(nlohmann::ordered_json(config)); };
    const struct {
        const char* what;
        std::string bytes;
        Read expected;
    } cases[] = {
        {"written by this version", text(withLongList()), {withLongList(), false}},
        {"two keys", R"({"mode":"off","trafficStatistics":true})", {withOffMode(), false}},
        {"empty object", "{}", {FilterConfig{}, false}},
        {"a key of a newer version", R"({"mode":"off","trafficStatistics":true,"newKey":1})", {withOffMode(), true}},
        {"a faulty value", R"({"mode":"off","trafficStatistics":true,"checkLookups":"no"})", {withOffMode(), true}},
        {"an unknown mode", R"({"mode":"sleep"})", {FilterConfig{}, true}},
        {"a present default left out on writing", R"({"mode":"off","trafficStatistics":true,"splitRoutes":false})",
         {withOffMode(), true}},
        {"not JSON", "{mode", {std::nullopt, true}},
        {"an array", "[]", {std::nullopt, true}},
    };
    for (const auto& example : cases) {
        EXPECT_EQ(FilterState::readConfig(platform::asBytes(example.bytes)), example.expected) << example.what;
    }
}

TEST_F(StartAndSavesTest, WithoutFilesTheStateStartsFromDefaultsAndWritesAFreshConfig) {
    EXPECT_EQ(state().settings(), FilterConfig{});
    EXPECT_EQ(state().report().mode, Policy::Mode::enforce);
    state().setMode(Policy::Mode::observe, 0);
    time.settle();
    EXPECT_EQ(platform::readValue<std::string>((*stored("config.json"))["mode"]), "observe");
}

TEST_F(StartAndSavesTest, AConfigReadWholeIsUsedAndRewritten) {
    place("config.json", platform::compactJSON(nlohmann::ordered_json(withLongList())));
    auto listed = withLongList();
    // The settings in memory carry no list text; the list is there in its compiled form, hence the
    // count of 300.
    EXPECT_EQ(state().settings(), FilterConfigTexts::withoutTexts(listed));
    EXPECT_EQ(state().currentPolicy().list->count(), 300u);
    EXPECT_TRUE(logs.records().empty());
    state().setMode(Policy::Mode::observe, 0);
    time.settle();
    auto expected = withLongList();
    expected.mode = Policy::Mode::observe;
    EXPECT_EQ(contents("config.json"), platform::compactJSON(nlohmann::ordered_json(expected)));
}

TEST_F(StartAndSavesTest, AnAppliedListIsSavedAndKeptOnFileThroughModeChanges) {
    state().apply(withLongList());
    // A mode with a time of 60 is a pause and the file keeps enforce, so the first comparison uses
    // the applied config unchanged. With 0 the mode lasts, and observe is written below.
    state().setMode(Policy::Mode::off, 60);
    time.settle();
    auto expected = withLongList();
    EXPECT_EQ(contents("config.json"), platform::compactJSON(nlohmann::ordered_json(expected)));
    state().setMode(Policy::Mode::observe, 0);
    time.settle();
    expected.mode = Policy::Mode::observe;
    EXPECT_EQ(contents("config.json"), platform::compactJSON(nlohmann::ordered_json(expected)));
    EXPECT_EQ(state().currentPolicy().list->count(), 300u);
}

// The state keeps no list text: a save without an apply's texts takes them
// from the file, and writes nothing when the file holds other lists.
TEST_F(StartAndSavesTest, ASaveKeepsTheListsInForceOrNothing) {
    state().apply(withLongList());
    time.settle();
    auto other = withLongList();
    other.listText = "other.example\n";
    const std::string changedBehind = platform::compactJSON(nlohmann::ordered_json(other));
    place("config.json", changedBehind);
    state().setMode(Policy::Mode::observe, 0);
    time.settle();
    EXPECT_EQ(contents("config.json"), changedBehind);
    EXPECT_TRUE(logs.contains("config: not saved, the lists on file are not those in force"));

    // The next apply brings its texts along and writes them.
    state().apply(other);
    time.settle();
    // When applied, other still said enforce, yet observe is expected on file: the mode given to
    // setMode outlives an apply.
    other.mode = Policy::Mode::observe;
    EXPECT_EQ(contents("config.json"), platform::compactJSON(nlohmann::ordered_json(other)));
}

TEST_F(StartAndSavesTest, AConfigReadInPartIsUsedButKeptUntilTheAppSendsSettings) {
    const std::string newer = R"({"mode":"off","trafficStatistics":true,"newKey":1})";
    place("config.json", newer);
    EXPECT_EQ(state().settings(), withOffMode());
    EXPECT_TRUE(logs.contains("config: of another version, read in part; the file kept as it is until the app "
                              "sends settings"));
    // Both calls lead to a written config.json in other tests; here neither may, or newKey would
    // be lost.
    state().setMode(Policy::Mode::observe, 0);
    state().markRunning();
    time.settle();
    EXPECT_EQ(contents("config.json"), newer);

    state().apply(withOffMode());
    time.settle();
    EXPECT_EQ(stored("config.json")->contains("newKey"), false);
}

// A missing file is replaced by a fresh config on the next mode change; an unreadable one is not,
// or its bytes would be gone.
TEST_F(StartAndSavesTest, AnUndecodableConfigFiltersNothingAndStaysOnDisk) {
    place("config.json", "not json");
    EXPECT_EQ(state().settings(), FilterConfig{});
    EXPECT_TRUE(logs.contains("config: unreadable, nothing filtered; the file kept as it is until the app sends "
                              "settings"));
    state().setMode(Policy::Mode::off, 60);
    time.settle();
    EXPECT_EQ(contents("config.json"), "not json");
}

// Off for 600 s must not outlast the pause when the state is next read from disk, so enforce is
// stored; off with 0 is lasting and stored as such.
TEST_F(StartAndSavesTest, APauseIsStoredAsEnforce) {
    state().setMode(Policy::Mode::off, 600);
    time.settle();
    EXPECT_EQ(platform::readValue<std::string>((*stored("config.json"))["mode"]), "enforce");
    state().setMode(Policy::Mode::off, 0);
    time.settle();
    EXPECT_EQ(platform::readValue<std::string>((*stored("config.json"))["mode"]), "off");
}

// A key of the wrong shape is dropped alone and the rest is kept: tunnelTeams is a text,
// proposedClients holds a text in place of a date, and the number under e costs all of
// clientDecisions. The repeated x collapses in the set.
TEST_F(StartAndSavesTest, MemoryIsReadKeyByKey) {
    place("memory.json", R"({
        "clientDecisions": {"a": "allowed", "b": "Allowed", "c": "ignored", "d": "proposed", "e": 1},
        "tunnelApps": ["x", "y", "x"],
        "tunnelTeams": "not a list",
        "udpTransports": {"k 10.0.0.1 1194": 800.5},
        "clientTeams": {"a": "TEAM"},
        "proposedClients": {"p": "yesterday"},
        "unknown": true})");
    state();
    // Decisions with one value of another type are no object of texts.
    FilterState::Memory expected;
    expected.tunnelApps = std::set<std::string>{"x", "y"};
    expected.udpTransports = std::map<std::string, platform::Date>{{"k 10.0.0.1 1194", platform::Date{800.5}}};
    expected.clientTeams = std::map<std::string, std::string>{{"a", "TEAM"}};
    const auto read = FilterState::Memory::fromJSON(*platform::parseJSON(*contents("memory.json")));
    EXPECT_EQ(read, expected);

    // Here all values are texts, so an unknown one costs just its own entry: b with its capital
    // Allowed is left out, a and c stay.
    const auto decisions = FilterState::Memory::fromJSON(
        nlohmann::json::parse(R"({"clientDecisions": {"a": "allowed", "b": "Allowed", "c": "ignored"}})"));
    EXPECT_EQ(decisions.clientDecisions,
              (std::map<std::string, SecureConnectionApp::State>{{"a", SecureConnectionApp::State::allowed},
                                                                 {"c", SecureConnectionApp::State::ignored}}));
    EXPECT_EQ(FilterState::Memory::fromJSON(nlohmann::json::array()), FilterState::Memory{});
}

TEST_F(StartAndSavesTest, MemoryWritesPresentKeysOnly) {
    FilterState::Memory memory;
    memory.connectingClients = std::set<std::string>{"b", "a"};
    memory.clientDecisions = std::map<std::string, SecureConnectionApp::State>{{"a", SecureConnectionApp::State::ignored}};
    // An empty map differs from an unset one: it is written as {} and has to come back as present
    // for the round trip to be equal.
    memory.vpnTransports = std::map<std::string, platform::Date>{};
    const auto json = memory.toJSON();
    // Keys come out in the writer's order, not that of the assignments above; the set sorts b and
    // a.
    EXPECT_EQ(platform::compactJSON(json),
              R"({"vpnTransports":{},"clientDecisions":{"a":"ignored"},"connectingClients":["a","b"]})");
    EXPECT_EQ(FilterState::Memory::fromJSON(nlohmann::json::parse(json.dump())), memory);
}

TEST_F(StartAndSavesTest, MemoryFromDiskDecidesWhetherTheListWaits) {
    place("memory.json", R"({"clientDecisions": {"vpn": "allowed"}})");
    FilterConfig config;
    config.listMode = Policy::ListMode::allowlist;
    place("config.json", platform::compactJSON(nlohmann::ordered_json(config)));
    // No client is decided in this test, so both answers rest on the allowed client read from
    // memory.json.
    EXPECT_FALSE(state().currentPolicy().listWaits);
    EXPECT_TRUE(state().listsClose());
}

TEST_F(StartAndSavesTest, MemorySavesAreCoalescedOverHalfASecond) {
    place("memory.json", R"({"tunnelApps": ["x"]})");
    // Reads tunnelApps first; the file is then removed so that its return shows a write.
    state();
    std::filesystem::remove(folder / "memory.json");
    // The ten calls take 0.4 s, and the next 0.1 s completes half a second from the first. Were
    // the delay restarted by each call, the write would be due at 0.36 + 0.5 = 0.86 s.
    for (int index = 0; index < 10; ++index) {
        state().saveMemory();
        time.advance(0.04);
    }
    EXPECT_FALSE(contents("memory.json"));
    time.advance(0.1);
    EXPECT_EQ(contents("memory.json"), R"({"tunnelApps":["x"]})");
    std::filesystem::remove(folder / "memory.json");
    // Nothing is written again, so the ten calls made one write.
    time.advance(5);
    EXPECT_FALSE(contents("memory.json"));
    // Once written, the next change queues the next write.
    state().saveMemory();
    time.advance(0.5);
    EXPECT_TRUE(contents("memory.json"));
}

TEST_F(StartAndSavesTest, RunningHoldsThisProcessAndAConfig) {
    // No settings were changed, yet marking the run also leaves a config on disk.
    state().markRunning();
    time.settle();
    EXPECT_EQ(contents("running"), std::to_string(getpid()));
    EXPECT_TRUE(contents("config.json"));
    state().clearRunning();
    EXPECT_FALSE(contents("running"));
}

TEST_F(StartAndSavesTest, WithoutAFolderNothingIsReadOrWritten) {
    // Has to be set before the first state(). The folder itself exists with a config in it, so
    // enforce instead of off shows that it was not read.
    withFolder = false;
    place("config.json", R"({"mode":"off"})");
    EXPECT_EQ(state().settings().mode, Policy::Mode::enforce);
    state().markRunning();
    state().saveMemory();
    time.advance(1);
    EXPECT_FALSE(contents("running"));
    EXPECT_EQ(contents("config.json"), R"({"mode":"off"})");
    EXPECT_FALSE(contents("memory.json"));
}

}  // namespace
}  // namespace fenwarden::testing
