/*
 * Exercises the undo and redo stacks of UndoManager and the ListUndo that registers list edits on
 * them. An edit is made first, then handed over as a reversal plus a closure that repeats the edit
 * and returns a fresh reversal. Each undo or redo registers its opposite, so one step can travel
 * between the stacks without end. The remaining tests cover how steps are dropped per target, what
 * happens with no manager, and how a widget leads to its window's manager.
 */
#include <gtest/gtest.h>

#include <functional>

#include <QWidget>

#include "Fenwarden/ListPages/ListUndo.h"
#include "Fenwarden/PlatformUI/UndoManager.h"

namespace fenwarden::testing {
namespace {

// A list of addresses whose removal registers its reversal the way the
// pages do: the edit first, then the step.
struct RemovableList {
    std::vector<std::string> entries{"a.example", "b.example", "c.example"};

    // The text is copied before the erase, since a reference into the vector would not survive it.
    // The returned closure holds `this`, so it must not run once the list is gone.
    ListUndo::Action removeAt(size_t index) {
        const std::string removed = entries[index];
        entries.erase(entries.begin() + long(index));
        // Putting the text back at the same index is right only while the list is as the removal
        // left it; undoing in reverse order of the edits ensures that.
        return [this, index, removed] { entries.insert(entries.begin() + long(index), removed); };
    }

    void removeWithUndo(ListUndo& target, const std::shared_ptr<UndoManager>& manager, size_t index) {
        // The call to removeAt in the arguments runs before registerStep is entered, so the entry
        // is gone whatever the manager is. The last closure removes the entry again for a redo and
        // returns the reversal for the next undo.
        target.registerStep(manager, "Removal", removeAt(index), [this, index] { return removeAt(index); });
    }
};

TEST(UndoTargetTest, RemovalUndoesAndRedoesWithoutEndUnderOneName) {
    ListUndo target;
    auto manager = std::make_shared<UndoManager>();
    RemovableList list;
    list.removeWithUndo(target, manager, 1);
    const std::vector<std::string> removed{"a.example", "c.example"};
    const std::vector<std::string> full{"a.example", "b.example", "c.example"};
    // Each round starts and ends with "b.example" removed, so a step that lost its reversal or its
    // name on the way would fail in the following round.
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(manager->canUndo());
        EXPECT_EQ(manager->undoActionName(), "Removal");
        EXPECT_FALSE(manager->canRedo());
        manager->undo();
        EXPECT_EQ(list.entries, full);
        EXPECT_FALSE(manager->canUndo());
        ASSERT_TRUE(manager->canRedo());
        EXPECT_EQ(manager->redoActionName(), "Removal");
        manager->redo();
        EXPECT_EQ(list.entries, removed);
    }
}

TEST(UndoTargetTest, TheNameIsShownInTheApplicationsLanguage) {
    ListUndo target;
    auto manager = std::make_shared<UndoManager>();
    // A key whose English text differs from it, as a translation's does.
    target.registerStep(manager, "Cancel (dialog)", [] {}, [] { return ListUndo::Action([] {}); });
    EXPECT_EQ(manager->undoActionName(), "Cancel");
    manager->undo();
    EXPECT_EQ(manager->redoActionName(), "Cancel");
    manager->redo();
    EXPECT_EQ(manager->undoActionName(), "Cancel");
}

TEST(UndoTargetTest, StackRules) {
    // Only the address of this variable is used, as the identity under which steps are registered
    // and removed.
    int tag = 0;
    const void* target = &tag;
    // Registers `name`, whose undo registers "<name> redo", whose redo
    // registers "<name> again".
    const auto add = [target](UndoManager& manager, const std::string& name) {
        // The closures hold the manager by reference but copy the name, which is a parameter of a
        // call long finished when they run. Each setActionName follows its registration, because
        // it names the step just registered.
        manager.registerUndo(target, [&manager, target, name] {
            manager.registerUndo(target, [&manager, target, name] {
                manager.registerUndo(target, [] {});
                manager.setActionName(name + " again");
            });
            manager.setActionName(name + " redo");
        });
        manager.setActionName(name);
    };
    struct Case {
        const char* rule;
        std::function<void(UndoManager&)> script;
        std::string undoName;  // empty: nothing to undo
        std::string redoName;  // empty: nothing to redo
    };
    const std::vector<Case> cases{
        {"a plain registration goes on the undo stack", [&](UndoManager& m) { add(m, "one"); }, "one", ""},
        {"one made while undoing goes on the redo stack",
         [&](UndoManager& m) {
             add(m, "one");
             m.undo();
         },
         "", "one redo"},
        {"a plain registration empties the redo stack",
         [&](UndoManager& m) {
             add(m, "one");
             m.undo();
             add(m, "two");
         },
         "two", ""},
        {"one made while redoing goes on the undo stack and keeps the redo stack",
         [&](UndoManager& m) {
             // After both undos the redo stack holds "two redo" with "one redo" on top. The redo
             // runs "one redo", which registers "one again" for undoing and leaves "two redo"
             // next.
             add(m, "one");
             add(m, "two");
             m.undo();
             m.undo();
             m.redo();
         },
         "one again", "two redo"},
        {"removing a target's steps empties both stacks of them",
         [&](UndoManager& m) {
             // The single undo leaves one step on each stack, so removeAll has something to clear
             // in both.
             add(m, "one");
             add(m, "two");
             m.undo();
             m.removeAll(target);
         },
         "", ""},
        {"another target's steps stay",
         [&](UndoManager& m) {
             add(m, "one");
             // The manager's own address serves as a target under which nothing was registered.
             m.removeAll(&m);
         },
         "one", ""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.rule);
        UndoManager manager;
        test.script(manager);
        EXPECT_EQ(manager.canUndo(), !test.undoName.empty());
        EXPECT_EQ(manager.undoActionName(), test.undoName);
        EXPECT_EQ(manager.canRedo(), !test.redoName.empty());
        EXPECT_EQ(manager.redoActionName(), test.redoName);
    }
}

TEST(UndoTargetTest, ForgetAllEmptiesEveryLivingManagerOfItsOwnSteps) {
    ListUndo target;
    RemovableList list;
    auto settings = std::make_shared<UndoManager>();
    auto setup = std::make_shared<UndoManager>();
    auto freed = std::make_shared<UndoManager>();
    // The three removals at index 0 take "a.example", "b.example" and "c.example" in turn, each
    // registered with a different manager, and leave the list empty.
    list.removeWithUndo(target, settings, 0);
    list.removeWithUndo(target, setup, 0);
    list.removeWithUndo(target, freed, 0);
    int other = 0;
    settings->registerUndo(&other, [] {});
    settings->setActionName("Typing");
    // The test gives up its reference before forgetAll, which must cope with a manager that no
    // longer exists.
    freed.reset();
    target.forgetAll();
    EXPECT_FALSE(setup->canUndo());
    ASSERT_TRUE(settings->canUndo()) << "another target's step stays";
    EXPECT_EQ(settings->undoActionName(), "Typing");
    // This runs the "Typing" step. Had the removal stayed beneath it, canUndo would still be true
    // afterwards.
    settings->undo();
    EXPECT_FALSE(settings->canUndo());
    EXPECT_EQ(list.entries, std::vector<std::string>{}) << "no forgotten step ran";
}

TEST(UndoTargetTest, WithoutAManagerTheEditStandsUnregistered) {
    ListUndo target;
    RemovableList list;
    list.removeWithUndo(target, nullptr, 0);
    EXPECT_EQ(list.entries.size(), 2u);
    // No manager was ever given, so there is nothing to forget and the call just has to return.
    target.forgetAll();
}

TEST(UndoTargetTest, AWindowsManagerIsFoundFromAnyOfItsWidgets) {
    QWidget window;
    auto* inner = new QWidget(&window);
    EXPECT_EQ(UndoManager::of(inner), nullptr) << "no manager yet, no active window";
    const auto manager = UndoManager::attach(window);
    EXPECT_EQ(UndoManager::of(inner), manager);
    // Attaching through a child widget must find the window's existing manager instead of making a
    // second one for the child.
    EXPECT_EQ(UndoManager::attach(*inner), manager) << "one manager per window";
    QWidget other;
    EXPECT_EQ(UndoManager::of(&other), nullptr);
}

}  // namespace
}  // namespace fenwarden::testing
