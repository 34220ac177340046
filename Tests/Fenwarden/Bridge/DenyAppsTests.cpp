/*
 * Drives the bridge's handling of denied programs, from files picked by hand or in a panel to the
 * undo of a removal and the daemon's list of launched programs. A desktop file written to the
 * fixture's exports folder becomes a program whose id is the file name without its extension. What
 * the bridge stored is read back from the settings, and what it asked is read from the calls the
 * fake daemon recorded. Replies from the daemon arrive later, so a test scripts them before the
 * request and settles before it looks at the answer.
 */
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Fenwarden/Bridge/BridgeFixture.h"

namespace fenwarden::testing {
namespace {

namespace fs = std::filesystem;
using State = SecureConnectionApp::State;

// Chosen items are Flatpak exports (named by their application ids) and
// executables in a fixture folder.
class DenyAppsTest : public ::testing::Test {
protected:
    // The folder has to exist before app() writes into it, because an output stream that cannot
    // open its file fails silently. The three connection programs differ in state so that a test
    // can tell which states refuse a choice.
    void SetUp() override {
        fs::create_directories(exports());
        world.programPlaces.flatpakExports = {exports()};
        world.bridge->model.secureConnectionApps = std::vector<SecureConnectionItem>{
            item("org.example.Vpn", State::allowed), item("org.example.Proposed", State::proposed),
            item("org.example.Ignored", State::ignored)};
    }

    fs::path exports() const { return world.scratch.path() / "exports"; }
    // The stream is a temporary, so the file is written and closed before the path is returned. A
    // second call with the same id writes the same file again.
    fs::path app(const std::string& id) const {
        const auto file = exports() / (id + ".desktop");
        std::ofstream(file) << "[Desktop Entry]\nType=Application\nExec=/usr/bin/flatpak run " << id << "\n";
        return file;
    }
    static SecureConnectionItem item(const std::string& bundle, State state) {
        SecureConnectionItem item;
        item.program.bundle = bundle;
        item.state = state;
        return item;
    }
    std::vector<std::string> denied() const { return world.settings->deniedApps.get(); }

    BridgeWorld world;
};

// Ids are matched by whole parts between dots: "org.example.Vpn" covers "org.example.Vpn.Helper"
// but not "org.example.VpnTool". Allowed and proposed programs refuse the choice, ignored ones
// don't. The flag in the result is true as soon as one chosen item was refused, even if others
// were denied.
TEST_F(DenyAppsTest, ProgramsOfTheSecureConnectionAndThoseInsideThemAreRefused) {
    struct Case {
        std::string label;
        std::vector<std::string> ids;
        DeniedChoice expected;
    } cases[] = {
        {"a program inside an allowed one", {"org.example.Vpn.Helper"}, {{}, true}},
        {"the allowed one itself", {"org.example.Vpn"}, {{}, true}},
        {"a name that only begins alike", {"org.example.VpnTool"}, {{"org.example.VpnTool"}, false}},
        {"a proposed one", {"org.example.Proposed"}, {{}, true}},
        {"an ignored one", {"org.example.Ignored"}, {{"org.example.Ignored"}, false}},
        {"mixed, in the order chosen, the denied ones again",
         {"org.example.Editor", "org.example.Vpn.Helper", "org.example.VpnTool"},
         {{"org.example.Editor", "org.example.VpnTool"}, true}},
    };
    // The cases share one world, so the stored list grows from case to case. The last one chooses
    // VpnTool again: it is reported in the result but keeps its first place in the list below.
    for (const auto& test : cases) {
        std::vector<fs::path> chosen;
        for (const auto& id : test.ids) chosen.push_back(app(id));
        EXPECT_EQ(world.bridge->denyApps(chosen), test.expected) << test.label;
    }
    EXPECT_EQ(denied(), (std::vector<std::string>{"org.example.VpnTool", "org.example.Ignored", "org.example.Editor"}));
}

// A folder, an entry file without its group header and a relative path give an empty result,
// without the flag that marks a refusal.
TEST_F(DenyAppsTest, ItemsWithoutAProgramAreSkipped) {
    fs::create_directories(world.scratch.path() / "folder");
    std::ofstream(exports() / "broken.desktop") << "Exec=x\n";
    EXPECT_EQ(world.bridge->denyApps({world.scratch.path() / "folder", exports() / "broken.desktop", "relative"}),
              DeniedChoice{});
    EXPECT_TRUE(denied().empty());
}

TEST_F(DenyAppsTest, ChoosingOpensTheProgramsPanel) {
    // The first answer is a panel closed without a choice, the second one file.
    world.panels.programAnswers = {{}, {app("org.example.Editor")}};
    EXPECT_EQ(world.bridge->chooseDeniedApps(), DeniedChoice{});
    EXPECT_EQ(world.bridge->chooseDeniedApps(), (DeniedChoice{{"org.example.Editor"}, false}));
    EXPECT_EQ(world.panels.asked, (std::vector<std::string>{"programs", "programs"}));
    EXPECT_EQ(world.app.fronts, 2);
}

TEST_F(DenyAppsTest, UndoPutsProgramsBackAtTheirPlacesWithoutTheirLauncherRules) {
    world.settings->setDeniedApps({"one", "two", "three", "four"});
    world.settings->setLauncherRule("two", true);
    world.settings->setLauncherExceptions({"helper"}, "two");
    EXPECT_EQ(world.bridge->launchExceptions("two"), std::vector<std::string>{"helper"});

    // The removal hands back a function that undoes it. By the time it runs, "five" has joined the
    // list, so "two" and "four" must go back to positions 1 and 3 without displacing it.
    const auto undo = world.bridge->removeDeniedApps({"two", "four"});
    EXPECT_EQ(denied(), (std::vector<std::string>{"one", "three"}));
    world.settings->setDeniedApps({"one", "three", "five"});
    undo();
    EXPECT_EQ(denied(), (std::vector<std::string>{"one", "two", "three", "four", "five"}));
    // The rule and the exception went with the removal, and the undo brings back the bare entry.
    EXPECT_TRUE(world.settings->launched.get().denied.empty());
    EXPECT_TRUE(world.bridge->launchExceptions("two").empty());

    // An undo outliving the bridge does nothing.
    const auto late = world.bridge->removeDeniedApps({"one"});
    world.bridge.reset();
    late();
    EXPECT_EQ(denied(), (std::vector<std::string>{"two", "three", "four", "five"}));
}

TEST_F(DenyAppsTest, LaunchedProgramsAreAskedOnlyForARuleInForce) {
    std::optional<UIActions::LaunchedList> answer;
    world.bridge->launchedPrograms("one", [&](UIActions::LaunchedList list) { answer = std::move(list); });
    // Without a launcher rule the answer is there before anything settles, and the daemon isn't
    // asked.
    EXPECT_EQ(answer, UIActions::LaunchedList(std::vector<LaunchedProgram>{}));
    EXPECT_TRUE(world.daemon.calls().empty());

    world.settings->setDeniedApps({"one", "two"});
    world.settings->setLauncherRule("one", true);
    world.settings->setLauncherExceptions({"x"}, "one");
    // The exception of "two" must not show up in the query for "one".
    world.settings->setLauncherExceptions({"y"}, "two");
    answer.reset();
    LaunchedProgram mine;
    mine.entry = "one";
    mine.file = "/usr/bin/child";
    LaunchedProgram other = mine;
    other.entry = "two";
    // The reply mixes both entries, and the bridge keeps those whose entry is the one asked for.
    const auto reply = nlohmann::json(std::vector<LaunchedProgram>{other, mine}).dump();
    for (const auto& [replyText, expected] :
         {std::pair{reply, UIActions::LaunchedList(std::vector<LaunchedProgram>{mine})},
          std::pair{std::string("not json"), UIActions::LaunchedList()}}) {
        answer.reset();
        world.daemon.script("launchedPrograms:reply:", {bytesOf(replyText)});
        world.bridge->launchedPrograms("one", [&](UIActions::LaunchedList list) { answer = std::move(list); });
        ASSERT_TRUE(world.time.settleUntil([&] { return answer.has_value(); }));
        EXPECT_EQ(*answer, expected);
    }
    const auto query = std::get<platform::Bytes>(world.daemon.calls().at(0).second.at(0));
    // Comparing parsed values keeps key order and spacing out of the test.
    EXPECT_EQ(nlohmann::json::parse(platform::asText(query)),
              nlohmann::json::parse(R"({"entries":["one"],"except":{"one":["x"]}})"));
}

}  // namespace
}  // namespace fenwarden::testing
