/*
 * Checks how the programs tab shows and edits the denied programs. Row heights and folder texts
 * are tested as plain functions; the rest drives a RulesTab over a bridge world. A program reaches
 * the tab as the path of a .desktop file, from the panel's prepared answer or from a drop, and the
 * effect is read back from the settings and the tab's own fields. One program already has a secure
 * connection allowed, and that one is refused.
 */
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fenwarden/Bridge/BridgeFixture.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/ListPages/ProgramRows.h"
#include "Fenwarden/ListPages/RulesTab.h"
#include "Fenwarden/PlatformUI/UndoManager.h"

namespace fenwarden::testing {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

TEST(ProgramsTabTest, RowsGrowForAFolderAndANoteTogether) {
    const ProgramItem plain{.name = "Plain", .bundle = "plain"};
    const ProgramItem filed{.name = "Filed", .bundle = "filed", .file = "/usr/bin/filed"};
    const ProgramItem noted{.name = "Noted", .bundle = "noted", .note = "And the programs it launches"};
    ProgramItem both = filed;
    both.note = noted.note;
    EXPECT_EQ(programRowHeight({}), 38);
    // The extra height needs a folder and a note on the same program: `filed` and `noted` have one
    // each, so the rows stay at 38, while `both` raises the height to 52.
    EXPECT_EQ(programRowHeight({plain, filed, noted}), 38);
    EXPECT_EQ(programRowHeight({plain, both}), 52);
}

TEST(ProgramsTabTest, FoldersAbbreviateTheHome) {
    const struct {
        std::string file;
        std::string folder;
    } cases[] = {
        {"/home/ann/tool", "~"},
        {"/home/ann/Apps/tool", "~/Apps"},
        {"/home/ann/My Apps/a tool", "~/My Apps"},
        {"/usr/bin/tool", "/usr/bin"},
        {"/home/ann2/tool", "/home/ann2"},
        {"/tool", "/"},
    };
    // The home has to match as a whole folder name: /home/ann2 begins with the same letters as
    // /home/ann and still keeps its full path.
    for (const auto& test : cases) EXPECT_EQ(programFolder(test.file, "/home/ann"), test.folder) << test.file;
}

class ProgramsTabWorld : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder has to exist before app() writes into it, since an output stream creates no
        // directories.
        fs::create_directories(exports());
        world.programPlaces.flatpakExports = {exports()};
        SecureConnectionItem client;
        client.program.bundle = "org.example.Vpn";
        client.state = SecureConnectionApp::State::allowed;
        world.bridge->model.secureConnectionApps = std::vector<SecureConnectionItem>{client};
        world.bridge->model.actions = std::static_pointer_cast<UIActions>(world.bridge);
        world.settings->setDeniedApps({"org.example.First"});
    }

    fs::path exports() const { return world.scratch.path() / "exports"; }
    fs::path app(const std::string& id) const {
        const auto file = exports() / (id + ".desktop");
        std::ofstream(file) << "[Desktop Entry]\nType=Application\nExec=/usr/bin/flatpak run " << id << "\n";
        return file;
    }
    Strings denied() const { return world.settings->deniedApps.get(); }

    BridgeWorld world;
    std::shared_ptr<UndoManager> manager = std::make_shared<UndoManager>();
    // Declared last because its initializer reads `world`; the lambda looks up `manager` at each
    // call.
    RulesTab tab{world.bridge->model, true, ListTab::programs, [this] { return manager; }};
};

TEST_F(ProgramsTabWorld, ARefusedProgramLetsTheOtherInAndTellsUntilARemoval) {
    world.panels.programAnswers = {{app("org.example.Vpn"), app("org.example.Mail")}};
    tab.addPrograms();
    EXPECT_EQ(denied(), (Strings{"org.example.First", "org.example.Mail"}));
    EXPECT_EQ(tab.litDenied.get(), (std::set<std::string>{"org.example.Mail"}));
    EXPECT_TRUE(tab.denyRefused.get());

    tab.removeProgram("org.example.First");
    EXPECT_FALSE(tab.denyRefused.get());
    EXPECT_EQ(denied(), (Strings{"org.example.Mail"}));
    EXPECT_EQ(manager->undoActionName(), "Removal");
    // The undo puts the program back at its old place, ahead of the one added later.
    manager->undo();
    EXPECT_EQ(denied(), (Strings{"org.example.First", "org.example.Mail"}));
    manager->redo();
    EXPECT_EQ(denied(), (Strings{"org.example.Mail"}));
}

TEST_F(ProgramsTabWorld, ADropCountsOnlyWhenAProgramWasAdded) {
    EXPECT_FALSE(tab.denyDropped({world.scratch.path() / "nothing.txt"}));
    // Nothing was added, so the drop doesn't count, yet the refusal is still told. The next drop
    // that adds a program clears it.
    EXPECT_FALSE(tab.denyDropped({app("org.example.Vpn")}));
    EXPECT_TRUE(tab.denyRefused.get());
    EXPECT_TRUE(tab.denyDropped({app("org.example.Video")}));
    EXPECT_FALSE(tab.denyRefused.get());
    EXPECT_EQ(denied(), (Strings{"org.example.First", "org.example.Video"}));

    tab.showRule(ProgramItem{.name = "Video", .bundle = "org.example.Video"});
    ASSERT_TRUE(tab.ruleShown.get());
    EXPECT_EQ(tab.ruleShown.get()->program.bundle, "org.example.Video");
}

}  // namespace
}  // namespace fenwarden::testing
