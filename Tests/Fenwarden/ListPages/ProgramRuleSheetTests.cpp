/*
 * Tests the logic behind the sheet for a program's rule, without any widgets. Turning the rule on
 * or asking for a refresh starts a fetch through a given callback. The fixture stores the
 * completions, so tests can end fetches late, out of date or with a failure. What the sheet shows
 * is then put together from the last valid answer and the exceptions in the settings. The last
 * test leaves the callback out and goes through the bridge to a scripted daemon.
 */
#include "Fenwarden/ListPages/ProgramRuleSheet.h"

#include <deque>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Fenwarden/Bridge/BridgeFixture.h"
#include "Fenwarden/Core/UIModel.h"

namespace fenwarden::testing {
namespace {

using Line = ProgramRuleSheet::Line;
using Trailing = Line::Trailing;
using Strings = std::vector<std::string>;

const std::string ruled = "org.example.Launcher";

// By default a program started directly by the ruled one and not exempt. Passing another parent
// makes it a program further down, while its entry stays the ruled program.
LaunchedProgram launched(const std::string& key, std::optional<std::string> exempt = std::nullopt,
                         std::string parent = ruled) {
    LaunchedProgram program;
    program.program.identifier = key;
    program.entry = ruled;
    program.launchedBy.identifier = std::move(parent);
    program.exempt = std::move(exempt);
    return program;
}

class ProgramRuleSheetTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The default fetcher goes through these actions; the last test removes them to see the
        // fetch fail at once.
        world.bridge->model.actions = std::static_pointer_cast<UIActions>(world.bridge);
        world.settings->setDeniedApps({ruled});
    }

    // Holds every fetch until the test ends it.
    ProgramRuleSheet::Fetcher holding() {
        // Both lists grow together, so one index names a fetch in either of them.
        return [this](const std::string& of, ProgramRuleSheet::Completion completion) {
            asked.push_back(of);
            pending.push_back(std::move(completion));
        };
    }
    // Completions stay in place after use, so indexes keep counting from the first fetch of the
    // test. at() throws if that fetch was never started.
    void end(size_t index, UIActions::LaunchedList result) { pending.at(index)(std::move(result)); }

    Strings names(const ProgramRuleSheet& sheet) const {
        Strings shown;
        for (const auto& line : sheet.lines()) shown.push_back(line.name);
        return shown;
    }

    BridgeWorld world;
    Strings asked;
    // Adding to a deque leaves its elements where they are, so a completion that starts another
    // fetch isn't moved while it runs.
    std::deque<ProgramRuleSheet::Completion> pending;
    // Last, because it needs the world and its fetcher writes to the members above. It is built
    // before SetUp runs, so it has to pick up settings made later.
    ProgramRuleSheet sheet{world.bridge->model, ProgramRule{ProgramItem{.name = "Launcher", .bundle = ruled}}, [] {},
                           holding()};
};

TEST_F(ProgramRuleSheetTest, TurningTheRuleOnSearchesThenLists) {
    EXPECT_FALSE(sheet.ruleOn());
    sheet.setRule(true);
    EXPECT_TRUE(sheet.ruleOn());
    EXPECT_EQ(world.settings->launched.get().denied, Strings{ruled});
    // Checked without settling: the rule is stored and the fetch asked for before setRule returns.
    EXPECT_EQ(asked, Strings{ruled});
    EXPECT_EQ(sheet.status(), "Searching…");
    end(0, std::vector<LaunchedProgram>{launched("/opt/a/helper")});
    EXPECT_FALSE(sheet.asking.get());
    EXPECT_EQ(sheet.status(), std::nullopt);
    EXPECT_EQ(names(sheet), Strings{"helper"});

    sheet.setRule(false);
    EXPECT_FALSE(sheet.ruleOn());
    EXPECT_FALSE(sheet.found.get());
    EXPECT_EQ(asked.size(), 1u) << "no fetch for a rule turned off";

    // A failure and an empty answer have their own texts.
    sheet.fetch();
    // Index 1 exists although the rule is off: fetch() asks regardless, and it is setRule that
    // holds back.
    end(1, std::nullopt);
    EXPECT_EQ(sheet.status(), "Couldn't get the list of programs from the filter.");
    sheet.fetch();
    end(2, std::vector<LaunchedProgram>{});
    EXPECT_EQ(sheet.status(), "None of the programs it launched is running now.");
}

TEST_F(ProgramRuleSheetTest, OverlappingFetchesSearchUntilTheLastEnds) {
    sheet.fetch();                // the sheet appearing
    sheet.fetch();                // "Refresh", at the same version
    sheet.setRule(true);          // a change: both earlier fetches are stale
    // New fetches don't replace those under way. Of three open, ending the first leaves two and
    // ending the second leaves one, so the sheet searches until the third ends.
    ASSERT_EQ(pending.size(), 3u);
    end(0, std::nullopt);
    EXPECT_TRUE(sheet.asking.get());
    EXPECT_EQ(sheet.status(), "Searching…") << "an old fetch failing while others run";
    end(1, std::vector<LaunchedProgram>{launched("/opt/a/stale")});
    EXPECT_FALSE(sheet.found.get()) << "a stale result is dropped";
    EXPECT_EQ(sheet.status(), "Searching…");
    end(2, std::vector<LaunchedProgram>{launched("/opt/a/fresh")});
    EXPECT_FALSE(sheet.asking.get());
    EXPECT_EQ(names(sheet), Strings{"fresh"});
}

TEST_F(ProgramRuleSheetTest, TakingOutAndReturningNeedNoNewFetch) {
    world.settings->setLauncherRule(ruled, true);
    // One of the two stored exceptions is running in the answer below and one is not. Five fetched
    // programs and the idle one make six lines.
    world.settings->setLauncherExceptions({"/opt/a/idle", "/opt/a/out"}, ruled);
    sheet.fetch();
    end(0, std::vector<LaunchedProgram>{launched("/opt/a/helper"), launched("/opt/a/tunnel", "client"),
                                        launched("/opt/a/own", "own"), launched("/opt/a/out", "excepted"),
                                        launched("/opt/a/child", std::nullopt, "/opt/a/helper")});
    EXPECT_EQ(sheet.lines(), (std::vector<Line>{
                                 {"/opt/a/helper", "helper", std::nullopt, Trailing::takeOut},
                                 {"/opt/a/tunnel", "tunnel", std::nullopt, Trailing::client},
                                 {"/opt/a/own", "own", std::nullopt, Trailing::own},
                                 {"/opt/a/out", "out", std::nullopt, Trailing::takenOut},
                                 {"/opt/a/child", "child", "Launched by helper", Trailing::takeOut},
                                 {"/opt/a/idle", "idle", std::nullopt, Trailing::takenOut},
                             }))
        << "a stored exception comes last only when it is not running";

    // Done twice to show that an exception is stored once. The helper already has a line, so that
    // line changes and the count stays at six.
    sheet.setException("/opt/a/helper", true);
    sheet.setException("/opt/a/helper", true);
    EXPECT_EQ(world.bridge->launchExceptions(ruled), (Strings{"/opt/a/idle", "/opt/a/out", "/opt/a/helper"}));
    EXPECT_EQ(sheet.lines().at(0).trailing, Trailing::takenOut);
    EXPECT_EQ(sheet.lines().size(), 6u);
    // The idle program's line came only from its exception, so it goes too, leaving five.
    sheet.setException("/opt/a/idle", false);
    EXPECT_EQ(world.bridge->launchExceptions(ruled), (Strings{"/opt/a/out", "/opt/a/helper"}));
    EXPECT_EQ(sheet.lines().size(), 5u);
    sheet.setException("/opt/a/helper", false);
    EXPECT_EQ(sheet.lines().at(0).trailing, Trailing::takeOut);
    EXPECT_EQ(pending.size(), 1u) << "no new fetch";
}

TEST_F(ProgramRuleSheetTest, FolderOfTheRuledProgram) {
    // The fixture's program has no file, so there is no folder to name.
    EXPECT_EQ(sheet.folder(), std::nullopt);
    ProgramRuleSheet filed(world.bridge->model,
                           ProgramRule{ProgramItem{.name = "Tool", .bundle = "tool", .file = "/usr/lib/a tool/tool"}},
                           [] {}, holding());
    EXPECT_EQ(filed.folder(), "/usr/lib/a tool");
}

TEST_F(ProgramRuleSheetTest, TheBridgeAsksTheDaemon) {
    world.settings->setLauncherRule(ruled, true);
    // The daemon's answer is the list as JSON text, turned into bytes.
    const auto reply = nlohmann::json(std::vector<LaunchedProgram>{launched("/opt/a/helper")}).dump();
    world.daemon.script("launchedPrograms:reply:", {bytesOf(reply)});
    // Leaves out the fetcher, so the default one is used, with the same rule as the fixture's
    // sheet.
    ProgramRuleSheet bridged(world.bridge->model, sheet.rule, [] {});
    bridged.fetch();
    // The answer comes later, so the test waits for the search to end and stops here if it
    // doesn't.
    ASSERT_TRUE(world.time.settleUntil([&] { return !bridged.asking.get(); }));
    EXPECT_EQ(world.callsOf("launchedPrograms:reply:"), 1u);
    EXPECT_EQ(names(bridged), Strings{"helper"});

    // Without the bridge the fetch fails at once.
    world.bridge->model.actions.reset();
    bridged.fetch();
    // Read without settling, so the failure has to be in place when fetch() returns.
    EXPECT_EQ(bridged.status(), "Couldn't get the list of programs from the filter.");
}

}  // namespace
}  // namespace fenwarden::testing
