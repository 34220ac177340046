/*
 * Drives the addresses tab of the list pages through its methods and published fields, with no
 * window. The first two tests build a bare model and check when the search field is shown and
 * whether its text counts. The others share a fixture that wires a tab to a test world's bridge: a
 * test seeds the settings, acts on the tab, then compares the saved list, the note in added, the
 * lit entries and the undo manager. Work that finishes on a later turn, such as an import, needs a
 * settle before its result is read.
 */
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fenwarden/Bridge/BridgeFixture.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/ListPages/RulesTab.h"
#include "Fenwarden/PlatformUI/UndoManager.h"

namespace fenwarden::testing {
namespace {

using Strings = std::vector<std::string>;

std::vector<ListEntry> listOf(size_t count) {
    std::vector<ListEntry> entries;
    for (size_t index = 0; index < count; ++index) entries.push_back({"site" + std::to_string(index) + ".example"});
    return entries;
}

// The limit lies between ten and eleven entries. A subscription counts only when enabled, and one
// enabled among disabled ones is enough, even with no entries of the user's own.
TEST(AddressesSearchTest, ShownForLongListsOrAnEnabledSubscription) {
    SubscriptionItem enabled, disabled;
    enabled.enabled = true;
    disabled.enabled = false;
    const struct {
        const char* label;
        size_t entries;
        std::vector<SubscriptionItem> subscriptions;
        bool shown;
    } cases[] = {
        {"ten entries", 10, {}, false},
        {"eleven entries", 11, {}, true},
        {"an empty list with an enabled subscription", 0, {disabled, enabled}, true},
        {"an empty list with a disabled subscription", 0, {disabled}, false},
    };
    for (const auto& test : cases) {
        UIModel model;
        model.entries = listOf(test.entries);
        model.subscriptions = test.subscriptions;
        RulesTab tab(model, false, ListTab::addresses, {});
        EXPECT_EQ(tab.searchShown(), test.shown) << test.label;
    }
}

// Eleven entries keep the search field shown, so the query counts: it is trimmed but keeps its
// case, and the match ignores case. With ten entries the field is hidden, and the same text must
// give an empty query; otherwise entries would be filtered by text the user can't see or clear.
TEST(AddressesSearchTest, AQueryTypedBeforeTheFieldHidesFiltersNothing) {
    UIModel model;
    model.entries = listOf(11);
    RulesTab tab(model, false, ListTab::addresses, {});
    tab.search = " \tSITE3 ";
    EXPECT_EQ(tab.query(), "SITE3");
    EXPECT_EQ(tab.shownEntries(), (std::vector<ListEntry>{{"site3.example"}}));
    model.entries = listOf(10);
    EXPECT_EQ(tab.query(), "");
    EXPECT_EQ(tab.shownEntries().size(), 10u);
}

// Order of the members matters: the tab refers to the world's model and its callback reads
// manager, so both are declared before tab and outlive it. The tab is built before SetUp starts
// the bridge, so it must cope with a model that fills later.
class AddressesTabTest : public ::testing::Test {
protected:
    void SetUp() override {
        world.bridge->start();
        setList({"a.example", "b.example", "c.example"});
    }

    UIModel& model() { return world.bridge->model; }
    // Reads the settings rather than the model, so the tests see what was really saved. The false
    // is the same one the tab is built with; a different value here would check another list.
    Strings own() const { return world.settings->entries(false); }
    void setList(const Strings& list) {
        // Writes past the tab, so seeding a list leaves no undo step behind. That is what lets the
        // tests say which action the manager holds.
        world.settings->setEntries(list, false);
        world.time.settle();
    }

    BridgeWorld world;
    std::shared_ptr<UndoManager> manager = std::make_shared<UndoManager>();
    RulesTab tab{world.bridge->model, false, ListTab::addresses, [this] { return manager; }};
};

TEST_F(AddressesTabTest, AddingKeepsOnlyTheWordsToCorrect) {
    const struct {
        const char* label;
        std::string typed;
        Strings list;
        std::string message;
        bool failed;
        std::string field;
    } cases[] = {
        {"www. goes", "www.example.com", {"example.com"}, "Added: example.com", false, ""},
        {"www.com stays", "www.com", {"www.com"}, "Added: www.com", false, ""},
        {"a mixture", "one.example bad_word! two.example", {"one.example", "two.example"},
         "Added: 2. Invalid addresses: 1.", false, "bad_word!"},
        {"only invalid", "bad_word!", {}, "Invalid address: bad_word!", true, "bad_word!"},
    };
    for (const auto& test : cases) {
        // The same tab serves every case, so the list is emptied and search is filled afresh; only
        // then does an empty search below show that this add cleared it.
        setList({});
        tab.search = "typed before";
        tab.newEntry = test.typed;
        tab.addEntries();
        EXPECT_EQ(own(), test.list) << test.label;
        ASSERT_TRUE(tab.added.get()) << test.label;
        EXPECT_EQ(tab.added.get()->message, test.message) << test.label;
        EXPECT_EQ(tab.added.get()->failed, test.failed) << test.label;
        EXPECT_EQ(tab.newEntry.get(), test.field) << test.label;
        // With nothing added there is nothing to light, so search and lit entries are checked only
        // for the cases that saved something.
        if (test.list.empty()) continue;
        EXPECT_EQ(tab.search.get(), "") << test.label;
        EXPECT_EQ(tab.litEntries.get(), std::set<std::string>(test.list.begin(), test.list.end())) << test.label;
    }
    EXPECT_FALSE(manager->canUndo()) << "adding is not undone";
    // Typing again removes the note; emptying the field does not.
    tab.typeEntry("");
    // The note still standing here is the one of the last case, the invalid address.
    EXPECT_TRUE(tab.added.get());
    tab.typeEntry("x");
    EXPECT_FALSE(tab.added.get());
}

TEST_F(AddressesTabTest, EditingInPlace) {
    const struct {
        const char* label;
        std::string typed;
        Strings list;
        std::optional<std::string> message;
        bool failed;
        std::set<std::string> lit;
    } cases[] = {
        {"the same text", " b.example\t", {"a.example", "b.example", "c.example"}, std::nullopt, false, {}},
        {"only spaces", "  ", {"a.example", "b.example", "c.example"}, std::nullopt, false, {}},
        {"the same after www.", "www.b.example", {"a.example", "b.example", "c.example"}, std::nullopt, false, {}},
        {"invalid", "bad_word!", {"a.example", "b.example", "c.example"}, "Invalid address: bad_word!", true, {}},
        {"present", "c.example", {"a.example", "b.example", "c.example"}, "c.example is already on the list", false,
         {"c.example"}},
        {"a new name", "www.new.example", {"a.example", "new.example", "c.example"}, std::nullopt, false,
         {"new.example"}},
    };
    // The new name has to stay the last case: it alone changes the list, and the undo checks after
    // the loop act on it.
    for (const auto& test : cases) {
        setList({"a.example", "b.example", "c.example"});
        tab.litEntries = {};
        tab.startEditing("b.example");
        EXPECT_EQ(tab.editing.get(), "b.example");
        EXPECT_EQ(tab.editText.get(), "b.example");
        tab.editText = test.typed;
        tab.commitEdit();
        // Committing ends the editing whatever the outcome, even for invalid text.
        EXPECT_FALSE(tab.editing.get()) << test.label;
        EXPECT_EQ(own(), test.list) << test.label;
        // The test never clears added itself, so the last case also shows that the note of the
        // case before it is gone.
        EXPECT_EQ(tab.added.get() ? tab.added.get()->message : std::nullopt, test.message) << test.label;
        if (tab.added.get()) {
            EXPECT_EQ(tab.added.get()->failed, test.failed) << test.label;
        }
        EXPECT_EQ(tab.litEntries.get(), test.lit) << test.label;
    }
    ASSERT_TRUE(manager->canUndo());
    EXPECT_EQ(manager->undoActionName(), "Address change");
    manager->undo();
    // Undo and redo work at the entry's own place: new.example takes the middle position and gives
    // it back to b.example.
    EXPECT_EQ(own(), (Strings{"a.example", "b.example", "c.example"}));
    manager->redo();
    EXPECT_EQ(own(), (Strings{"a.example", "new.example", "c.example"}));

    // The field takes the focus on the next turn; cancelling saves nothing.
    tab.editFocused = false;
    // The field shows the readable form of an encoded name, so the user edits bücher.example and
    // not the xn-- text.
    tab.startEditing("xn--bcher-kva.example");
    EXPECT_EQ(tab.editText.get(), "bücher.example");
    EXPECT_FALSE(tab.editFocused.get());
    world.time.settle();
    EXPECT_TRUE(tab.editFocused.get());
    tab.editText = "d.example";
    tab.cancelEdit();
    // A commit that comes after the cancel must find nothing to save, although d.example was
    // typed.
    tab.commitEdit();
    EXPECT_EQ(own(), (Strings{"a.example", "new.example", "c.example"}));
}

TEST_F(AddressesTabTest, RemovalUndoesToItsPlace) {
    // A note set beforehand shows that a removal takes the old note away.
    tab.added = AddResult{.message = "Added: x"};
    tab.removeEntry("b.example");
    EXPECT_FALSE(tab.added.get());
    EXPECT_EQ(own(), (Strings{"a.example", "c.example"}));
    EXPECT_EQ(manager->undoActionName(), "Removal");
    manager->undo();
    EXPECT_EQ(own(), (Strings{"a.example", "b.example", "c.example"}));
    manager->redo();
    EXPECT_EQ(own(), (Strings{"a.example", "c.example"}));
    // A second undo after the redo checks that redoing registers its own way back, still to the
    // middle place.
    manager->undo();
    EXPECT_EQ(own(), (Strings{"a.example", "b.example", "c.example"}));
}

TEST_F(AddressesTabTest, ClearingAsksAndUndoesEveryPlace) {
    tab.clearList();
    // Clearing only opens the alert; the list stays untouched until it is answered. Response 1
    // cancels and response 0 clears.
    ASSERT_EQ(world.alerts.openCount(), 1u);
    EXPECT_EQ(world.alerts.shown().back().message, "Clear the list of addresses?");
    world.alerts.answer(Alert::response(1));
    EXPECT_EQ(own().size(), 3u) << "cancelled";
    tab.clearList();
    world.alerts.answer(Alert::response(0));
    EXPECT_TRUE(own().empty());
    EXPECT_EQ(manager->undoActionName(), "List clearing");
    manager->undo();
    EXPECT_EQ(own(), (Strings{"a.example", "b.example", "c.example"}));
    manager->redo();
    EXPECT_TRUE(own().empty());
}

// The file holds a comment line, a name already on the list and two names on one line parted by a
// comma. Undo must take back d.example and e.example but leave b.example, which was there before
// the import.
TEST_F(AddressesTabTest, AnUndoneImportRemovesOnlyWhatItAdded) {
    const auto file = world.scratch.path() / "import.txt";
    std::ofstream(file) << "# mine\nb.example\nd.example, e.example\n";
    // Stands in for the user picking this file in the open panel.
    world.panels.openAnswers = {file};
    tab.search = "x";
    tab.importFile();
    world.time.settle();
    EXPECT_EQ(own(), (Strings{"a.example", "b.example", "c.example", "d.example", "e.example"}));
    ASSERT_TRUE(tab.added.get());
    EXPECT_EQ(tab.added.get()->message, "Added: 2. Already on the list: 1.");
    EXPECT_EQ(tab.search.get(), "");
    // The entry that was already present is lit along with the new ones, so the user can find
    // everything the file named.
    EXPECT_EQ(tab.litEntries.get(), (std::set<std::string>{"b.example", "d.example", "e.example"}));
    EXPECT_EQ(manager->undoActionName(), "Importing");
    manager->undo();
    EXPECT_EQ(own(), (Strings{"a.example", "b.example", "c.example"}));
    EXPECT_FALSE(tab.added.get());
    manager->redo();
    EXPECT_EQ(own(), (Strings{"a.example", "b.example", "c.example", "d.example", "e.example"}));
    manager->undo();
    EXPECT_EQ(own(), (Strings{"a.example", "b.example", "c.example"}));

    // A drop without files, or of a folder, is refused and leaves no note;
    // a file too large fails in red.
    EXPECT_FALSE(tab.importDropped({}));
    EXPECT_FALSE(tab.importDropped({world.scratch.path()}));
    world.time.settle();
    EXPECT_FALSE(tab.added.get());
    const auto large = world.scratch.path() / "large.txt";
    { std::ofstream(large) << "a"; }
    // Grows the one-byte file to the size wanted without writing the content out.
    std::filesystem::resize_file(large, 8'000'000);
    // True means only that the drop was taken. The size is reported later through the note, hence
    // the settle before reading it.
    EXPECT_TRUE(tab.importDropped({large}));
    world.time.settle();
    ASSERT_TRUE(tab.added.get());
    EXPECT_EQ(tab.added.get()->message, "The file is larger than 8 MB.");
    EXPECT_TRUE(tab.added.get()->failed);
    EXPECT_EQ(own(), (Strings{"a.example", "b.example", "c.example"}));
}

TEST_F(AddressesTabTest, NotesOfASearchThatFindsNothing) {
    // Eleven entries, one more than the tab needs to show the search; with fewer the query would
    // be empty and nothing could cover it.
    setList({"example.com", "s1.example", "s2.example", "s3.example", "s4.example", "s5.example", "s6.example",
             "s7.example", "s8.example", "s9.example", "s10.example"});
    tab.search = "Mail.Example.com";
    EXPECT_TRUE(tab.shownEntries().empty());
    // The searched name is lowered and found to lie under example.com, so the tab can say why it
    // isn't listed itself.
    EXPECT_EQ(tab.coveringEntry(), (EntrySearch::Cover{"mail.example.com", "example.com"}));
    tab.search = "other.example.org";
    EXPECT_EQ(tab.coveringEntry(), std::nullopt);
    EXPECT_EQ(tab.coveringSubscription(), std::nullopt);
    ListLink link;
    link.id = platform::UUID::random();
    link.url = "https://lists.example/more.txt";
    link.listMode = world.settings->listMode.get();
    world.settings->links = {link};
    // The entries are stored under the link's address, so both must use the same url. The domain
    // example.org then covers other.example.org, and the subscription is named by its address
    // without the scheme.
    world.settings->linkEntries = {{link.url, {"example.org"}}};
    EXPECT_EQ(tab.coveringSubscription(), "lists.example/more.txt");
    tab.search = "";
    EXPECT_EQ(tab.coveringSubscription(), std::nullopt);
}

}  // namespace
}  // namespace fenwarden::testing
