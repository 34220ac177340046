/*
 * Checks the main menu bar: its items, their order and shortcuts, and where each command ends up.
 * Application commands go to a MainMenuTarget, here one that records the calls, while editing and
 * window commands act on the focused field and the window that holds the bar. Undo has two
 * possible sources, the focused field and the window's own history, and the tests move the focus
 * to switch between them. Tests with a window call buildMainMenu before attachMainMenu, because
 * only the former is given the target.
 */
#include "Fenwarden/PlatformUI/MainMenu.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QVBoxLayout>

#include "Fenwarden/ListPages/ListUndo.h"
#include "Fenwarden/PlatformUI/UndoManager.h"
#include "Fenwarden/Support/Screenshots.h"

namespace fenwarden {
namespace {

class RecordingTarget final : public MainMenuTarget {
public:
    void showAbout() override { calls.push_back("showAbout"); }
    void checkForUpdates() override { calls.push_back("checkForUpdates"); }
    void openSettings() override { calls.push_back("openSettings"); }
    void quit() override { calls.push_back("quit"); }
    void reportProblem() override { calls.push_back("reportProblem"); }
    std::vector<std::string> calls;
};

// One menu entry in a form that can be compared. Items read from a real bar leave call empty,
// since an action does not show where it leads; that is tested by triggering it.
struct Item {
    std::string menu;
    std::string title;  // "-" for a separator
    QKeySequence keys;
    std::string call;   // the target's, when it goes there
};

// The order is part of the expectation, as the test compares index by index. A row with an empty
// call is checked for title and keys only and is not triggered there.
const std::vector<Item> expectedItems{
    {"Fenwarden", "About Fenwarden", {}, "showAbout"},
    {"Fenwarden", "Check for Updates…", {}, "checkForUpdates"},
    {"Fenwarden", "-", {}, ""},
    {"Fenwarden", "Settings…", QKeySequence(Qt::CTRL | Qt::Key_Comma), "openSettings"},
    {"Fenwarden", "-", {}, ""},
    {"Fenwarden", "Quit Fenwarden", QKeySequence(Qt::CTRL | Qt::Key_Q), "quit"},
    {"Edit", "Undo", QKeySequence(Qt::CTRL | Qt::Key_Z), ""},
    {"Edit", "Redo", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), ""},
    {"Edit", "-", {}, ""},
    {"Edit", "Cut", QKeySequence(Qt::CTRL | Qt::Key_X), ""},
    {"Edit", "Copy", QKeySequence(Qt::CTRL | Qt::Key_C), ""},
    {"Edit", "Paste", QKeySequence(Qt::CTRL | Qt::Key_V), ""},
    {"Edit", "Select All", QKeySequence(Qt::CTRL | Qt::Key_A), ""},
    {"Window", "Close Window", QKeySequence(Qt::CTRL | Qt::Key_W), ""},
    {"Window", "Minimize", QKeySequence(Qt::CTRL | Qt::Key_M), ""},
    {"Window", "Maximize", {}, ""},
    {"Window", "-", {}, ""},
    {"Window", "Bring All to Front", {}, ""},
    {"Help", "Report a Problem…", {}, "reportProblem"},
};

// Flattens the bar menu by menu in display order. A separator is given as "-" whatever its text,
// and each entry of the bar must have a menu, as it is followed without a check.
std::vector<Item> itemsOf(QMenuBar& bar) {
    std::vector<Item> items;
    for (QAction* top : bar.actions()) {
        for (QAction* action : top->menu()->actions()) {
            items.push_back(Item{top->text().toStdString(), action->isSeparator() ? "-" : action->text().toStdString(),
                                 action->shortcut(), ""});
        }
    }
    return items;
}

// Gives the first item whose present text equals the title, or null. Callers use the result at
// once, so the title must exist; Undo and Redo change their text with the history, which is why
// the undo test goes by position instead.
QAction* findItem(QMenuBar& bar, const std::string& title) {
    for (QAction* top : bar.actions()) {
        for (QAction* action : top->menu()->actions()) {
            if (action->text().toStdString() == title) return action;
        }
    }
    return nullptr;
}

TEST(MainMenu, ItemsShortcutsAndTargets) {
    RecordingTarget target;
    // This bar has no parent widget, so the test owns it. The target is declared first and
    // therefore outlives the bar that calls it.
    std::unique_ptr<QMenuBar> bar(makeMainMenuBar(target));
    const auto items = itemsOf(*bar);
    ASSERT_EQ(items.size(), expectedItems.size());
    for (size_t index = 0; index < items.size(); ++index) {
        const Item& expected = expectedItems[index];
        EXPECT_EQ(items[index].menu, expected.menu) << index;
        EXPECT_EQ(items[index].title, expected.title) << index;
        EXPECT_EQ(items[index].keys, expected.keys) << expected.title;
        if (expected.call.empty()) continue;
        // Emptied before each trigger, so that the comparison with a one-element list also catches
        // an item that calls twice or calls something else as well.
        target.calls.clear();
        findItem(*bar, expected.title)->trigger();
        EXPECT_EQ(target.calls, std::vector<std::string>{expected.call}) << expected.title;
    }
}

TEST(MainMenu, EditingGoesToTheFocusedFieldAndWindowItemsToTheBarsWindow) {
    // Installed for the rest of the process, as at launch.
    static RecordingTarget target;
    buildMainMenu(target);
    QMainWindow window;
    auto* field = new QLineEdit(QStringLiteral("example.com"));
    window.setCentralWidget(field);
    QMenuBar* bar = attachMainMenu(window);
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(window.menuBar(), bar);
    window.show();
    // A widget gets the keyboard focus only in an active window, and the events must be processed
    // before focusWidget() is reliable. The editing items would otherwise find no field.
    QApplication::setActiveWindow(&window);
    field->setFocus();
    QCoreApplication::processEvents();
    ASSERT_EQ(QApplication::focusWidget(), field);

    // Starts with nothing selected, so the selection seen next is the menu's work. The steps build
    // on each other: Cut needs that selection, and Undo needs the cut.
    field->deselect();
    findItem(*bar, "Select All")->trigger();
    EXPECT_EQ(field->selectedText(), QStringLiteral("example.com"));
    findItem(*bar, "Cut")->trigger();
    EXPECT_TRUE(field->text().isEmpty());
    findItem(*bar, "Undo")->trigger();
    EXPECT_EQ(field->text(), QStringLiteral("example.com"));

    findItem(*bar, "Maximize")->trigger();
    EXPECT_TRUE(window.isMaximized());
    // The same item goes both ways: the first trigger maximizes the window and the second restores
    // it.
    findItem(*bar, "Maximize")->trigger();
    EXPECT_FALSE(window.isMaximized());
    findItem(*bar, "Close Window")->trigger();
    EXPECT_FALSE(window.isVisible());
    // None of the editing and window items above may reach the application's target.
    EXPECT_TRUE(target.calls.empty());
}

TEST(MainMenu, UndoPrefersTheFocusedFieldThenTheWindowsHistory) {
    static RecordingTarget target;
    buildMainMenu(target);
    QMainWindow window;
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    auto* field = new QLineEdit;
    auto* list = new QWidget;
    // A plain QWidget takes no focus from clicks or the Tab key by default; this one stands in for
    // a list that does, but has no text editing of its own.
    list->setFocusPolicy(Qt::StrongFocus);
    layout->addWidget(field);
    layout->addWidget(list);
    window.setCentralWidget(content);
    QMenuBar* bar = attachMainMenu(window);
    const auto history = UndoManager::attach(window);
    window.show();
    QApplication::setActiveWindow(&window);

    // "a.example" was just removed.
    std::vector<std::string> entries;
    const auto restore = [&] { entries = {"a.example"}; };
    ListUndo undoTarget;
    // The step carries both directions. restore undoes the removal, and the second function
    // removes the entry again and returns restore, so that the redone step can be undone once
    // more.
    undoTarget.registerStep(history, "Removal", restore, [&]() -> ListUndo::Action {
        entries.clear();
        return restore;
    });

    QMenu* edit = nullptr;
    for (QAction* top : bar->actions()) {
        if (top->text() == QStringLiteral("Edit")) edit = top->menu();
    }
    ASSERT_NE(edit, nullptr);
    // Signals that the menu is about to open, as a real click would, so that the first two items
    // bring their text and state up to date. A disabled item is reported as "-", whatever it says.
    const auto titles = [&] {
        edit->aboutToShow();
        const auto actions = edit->actions();
        return std::pair{actions[0]->isEnabled() ? actions[0]->text().toStdString() : "-",
                         actions[1]->isEnabled() ? actions[1]->text().toStdString() : "-"};
    };

    field->setFocus();
    // insert() goes into the field's undo history, whereas setText() would clear it and leave the
    // field nothing to undo.
    field->insert(QStringLiteral("typed"));
    QCoreApplication::processEvents();
    EXPECT_EQ(titles(), std::pair(std::string("Undo"), std::string("-")));
    edit->actions()[0]->trigger();
    EXPECT_TRUE(field->text().isEmpty()) << "the field's own edit";
    EXPECT_TRUE(entries.empty()) << "the window's step waits";

    // Nothing but the focus changes here, and that alone turns the same menu item from the field's
    // undo to the window's "Undo Removal".
    list->setFocus();
    QCoreApplication::processEvents();
    EXPECT_EQ(titles(), std::pair(std::string("Undo Removal"), std::string("-")));
    edit->actions()[0]->trigger();
    EXPECT_EQ(entries, std::vector<std::string>{"a.example"});
    // Undoing the only step empties the undo side and fills the redo side; triggering Redo then
    // swaps them back.
    EXPECT_EQ(titles(), std::pair(std::string("-"), std::string("Redo Removal")));
    edit->actions()[1]->trigger();
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(titles(), std::pair(std::string("Undo Removal"), std::string("-")));
}

TEST(MainMenu, Screenshots) {
    RecordingTarget target;
    std::unique_ptr<QMenuBar> bar(makeMainMenuBar(target));
    for (QAction* top : bar->actions()) {
        QMenu* menu = top->menu();
        // The menu is never shown, so its style and size have to be settled by hand before it is
        // drawn.
        menu->ensurePolished();
        menu->adjustSize();
        const auto file = testsupport::saveScreenshots(*menu, "main-menu", top->text().toLower().toStdString());
        EXPECT_TRUE(std::filesystem::exists(file));
    }
}

}  // namespace
}  // namespace fenwarden
