/*
 * Drives a RulesTab without any view, over the model of a bridge world. A tab reads either the own
 * or the closed lists, depending on a flag given when it is made, and clears part of its typed
 * state when the list mode changes. Edits go through edit(), which hands the bridge's actions to a
 * closure; the closure makes the change and returns the action that undoes it, and the undo
 * manager, if there is one, registers it.
 */
#include "Fenwarden/ListPages/RulesTab.h"

#include <gtest/gtest.h>

#include "Fenwarden/Bridge/BridgeFixture.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/PlatformUI/UndoManager.h"
#include "Fenwarden/Support/AppTestTime.h"

namespace fenwarden::testing {
namespace {

using Mode = Policy::ListMode;

class RulesTabTest : public ::testing::Test {
protected:
    void SetUp() override {
        world.settings->setEntries({"a.example", "b.example", "c.example"}, false);
        model().actions = std::static_pointer_cast<UIActions>(world.bridge);
    }

    UIModel& model() { return world.bridge->model; }
    const std::vector<std::string>& own() const { return world.settings->entries(false); }

    RulesTab page(bool closed = false) {
        // The lambda reads the member at each call, so a test can swap or clear `manager` for a
        // tab that already exists.
        return RulesTab(model(), closed, ListTab::addresses, [this] { return manager; });
    }

    // Removes an entry the way the addresses tab does.
    bool removeEntry(RulesTab& tab, const std::string& entry) {
        return tab.edit("Removal", [this, entry](UIActions& actions) -> UIActions::UndoAction {
            // own() returns a reference, so the list is copied before removals() takes the entry
            // out of it. What removals() returns is kept for the undo, which can then put the
            // entry back where it stood.
            auto list = own();
            auto removed = FilterSettings::removals({entry}, list);
            world.settings->setEntries(list, false);
            return [&actions, removed] { actions.restoreEntries(removed, false); };
        });
    }

    BridgeWorld world;
    testsupport::AppTestTime& time = world.time;
    std::shared_ptr<UndoManager> manager = std::make_shared<UndoManager>();
};

TEST_F(RulesTabTest, EachPageReadsItsOwnLists) {
    SubscriptionItem own, closed;
    own.url = "https://lists.example/own.txt";
    closed.url = "https://lists.example/closed.txt";
    model().entries = {ListEntry{"own.example", false}};
    // Twice, so the two versions differ.
    model().closedEntries = {ListEntry{"closed.example", true}};
    model().closedEntries = {ListEntry{"closed.example", true}};
    model().subscriptions = {own};
    model().closedSubscriptions = {closed};
    model().deniedPrograms = {ProgramItem{.name = "Mail", .bundle = "org.example.mail"}};

    RulesTab list(model(), false, ListTab::addresses, {});
    RulesTab blocked(model(), true, ListTab::programs, {});
    EXPECT_EQ(list.entries(), (std::vector<ListEntry>{{"own.example", false}}));
    EXPECT_EQ(blocked.entries(), (std::vector<ListEntry>{{"closed.example", true}}));
    EXPECT_EQ(list.version(), model().entriesVersion);
    EXPECT_EQ(blocked.version(), model().closedVersion);
    EXPECT_NE(list.version(), blocked.version());
    EXPECT_EQ(list.pageSubscriptions().get()[0].url, own.url);
    // Comparing addresses shows that the tab hands out the model's own field and no copy, so a
    // write through it reaches the model.
    EXPECT_EQ(&blocked.pageSubscriptions(), &model().closedSubscriptions) << "written back to the model";
    EXPECT_EQ(blocked.deniedPrograms(), list.deniedPrograms()) << "one list of denied programs for both";
    EXPECT_EQ(blocked.deniedPrograms().at(0).bundle, "org.example.mail");
}

TEST_F(RulesTabTest, AListModeChangeClearsWhatWasTypedForTheOldList) {
    RulesTab tab = page();
    const auto fill = [&] {
        tab.added = AddResult{.message = "Added: x.example"};
        tab.editing = "a.example";
        tab.editText = "typed";
        tab.search = "exa";
        tab.newEntry = "new";
        tab.litEntries = {"a.example"};
    };
    fill();
    model().listMode = Mode::allowlist;  // the value in force again
    EXPECT_TRUE(tab.added.get());
    EXPECT_EQ(tab.search.get(), "exa");

    model().listMode = Mode::blocklist;
    // The message, the open edit and the search belong to the old list; the new entry, the edit
    // text and the lit entries survive the change.
    EXPECT_EQ(tab.added.get(), std::nullopt);
    EXPECT_EQ(tab.editing.get(), std::nullopt);
    EXPECT_EQ(tab.search.get(), "");
    EXPECT_EQ(tab.newEntry.get(), "new") << "nothing else is reset";
    EXPECT_EQ(tab.editText.get(), "typed");
    EXPECT_EQ(tab.litEntries.get(), std::set<std::string>{"a.example"});

    fill();
    model().listMode = Mode::blocklist;
    EXPECT_EQ(tab.search.get(), "exa") << "a repeated value changes nothing";
}

TEST_F(RulesTabTest, AnEditNeedsTheBridgeAndRegistersOnlyWithAManager) {
    RulesTab tab = page();
    ASSERT_TRUE(removeEntry(tab, "b.example"));
    EXPECT_EQ(own(), (std::vector<std::string>{"a.example", "c.example"}));
    ASSERT_EQ(manager->undoActionName(), "Removal");
    manager->undo();
    // The entry returns between its old neighbours and not at the end.
    EXPECT_EQ(own(), (std::vector<std::string>{"a.example", "b.example", "c.example"}));
    manager->redo();
    EXPECT_EQ(own(), (std::vector<std::string>{"a.example", "c.example"}));

    manager = nullptr;
    EXPECT_TRUE(removeEntry(tab, "a.example")) << "without a manager the edit stands";
    EXPECT_EQ(own(), std::vector<std::string>{"c.example"});

    // A fresh manager has an empty history, so canUndo() below could turn true only through the
    // refused edit.
    manager = std::make_shared<UndoManager>();
    model().actions.reset();
    // The closure must not run at all here, since it would take `c.example` out of the settings.
    EXPECT_FALSE(removeEntry(tab, "c.example"));
    EXPECT_EQ(own(), std::vector<std::string>{"c.example"}) << "no bridge, nothing done";
    EXPECT_FALSE(manager->canUndo()) << "nor registered";
}

}  // namespace
}  // namespace fenwarden::testing
