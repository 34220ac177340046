/*
 * Drives the address-list step of the setup through its state object, with no window involved.
 * Typed text goes into newEntry, addEntry() turns it into list entries, and the outcome is read
 * back from the settings, from the note in added and from what is left in the field. The settings
 * are read right after addEntry() or removeEntry(), so both must have stored their change by the
 * time they return; only the displayed rows are read after the clock has settled. Each test starts
 * with its own world and state.
 */
#include <gtest/gtest.h>

#include "Fenwarden/Setup/SetupWorld.h"

namespace fenwarden::testing {
namespace {

using Mode = Policy::ListMode;

class SetupListsTest : public ::testing::Test {
protected:
    std::vector<std::string> shown() {
        world.time.settle();
        std::vector<std::string> values;
        for (const auto& row : state->entryRows()) values.push_back(row.value);
        return values;
    }

    // The state's initializer calls world.open(), so the world has to be declared first; it is
    // also destroyed last, after the state that refers to it.
    SetupWorld world;
    std::shared_ptr<fenwarden::SetupState> state = world.open();
};

TEST_F(SetupListsTest, Additions) {
    // Each round puts the text's current length into the name, so no valid name repeats:
    // ok0.example, then ok25.example, then ok51.example, each followed by an invalid word and
    // stray separators.
    const std::string mixed = [] {
        std::string text;
        while (text.size() < 10'000) text += "ok" + std::to_string(text.size()) + ".example bad_word! ,;\n";
        return text;
    }();
    const struct {
        std::string label;
        std::string typed;
        std::vector<std::string> list;  // after, oldest first
        std::optional<std::string> message;
        bool failed;
        std::string field;  // after
    } rows[] = {
        {"spaces", "   ", {"present.example"}, std::nullopt, false, "   "},
        {"www. and a domain", "www.example.com", {"present.example", "example.com"}, "Added: example.com", false,
         ""},
        {"www. and one label", "www.example", {"present.example", "www.example"}, "Added: www.example", false, ""},
        {"www.com", "www.com", {"present.example", "www.com"}, "Added: www.com", false, ""},
        {"capitals", "WWW.Example.COM", {"present.example", "example.com"}, "Added: example.com", false, ""},
        {"shortened form present", "www.present.example", {"present.example"},
         "present.example is already on the list", false, ""},
        {"two names in order", "a.example b.example", {"present.example", "a.example", "b.example"}, "Added: 2.",
         false, ""},
        {"the same name twice", "c.example c.example", {"present.example", "c.example"},
         "Added: 1. Already on the list: 1.", false, ""},
        {"only separators", ",,, ;;", {"present.example"}, std::nullopt, false, ""},
        {"one invalid word", "bad_word!", {"present.example"}, "Invalid address: bad_word!", true, "bad_word!"},
        {"two invalid words", "bad_a! bad_b!", {"present.example"}, "Invalid addresses: 2.", true, "bad_a! bad_b!"},
        {"valid and invalid", "d.example bad_word!", {"present.example", "d.example"},
         "Added: 1. Invalid addresses: 1.", false, ""},
        {"an internationalized name", "bücher.example", {"present.example", "xn--bcher-kva.example"},
         "Added: bücher.example", false, ""},
    };
    for (const auto& row : rows) {
        // Each row starts from the same single entry, so the rows don't depend on their order.
        world.settings->setEntries({"present.example"}, false);
        // Drops the note of the row before, which a row expecting no message could otherwise read.
        state->added = std::nullopt;
        state->newEntry = row.typed;
        state->addEntry();
        EXPECT_EQ(world.settings->entries(false), row.list) << row.label;
        const auto& result = state->added.get();
        // A missing result and a result without a message compare alike here, so rows that expect
        // no message accept either.
        EXPECT_EQ(result ? result->message : std::nullopt, row.message) << row.label;
        EXPECT_EQ(result && result->failed, row.failed) << row.label;
        EXPECT_EQ(state->newEntry.get(), row.field) << row.label;
    }

    world.settings->setEntries({}, false);
    state->newEntry = mixed;
    state->addEntry();
    // Hundreds of invalid words don't make a failure as long as valid names came with them.
    EXPECT_FALSE(state->added.get()->failed);
    EXPECT_EQ(state->newEntry.get(), "");
    EXPECT_GT(world.settings->entries(false).size(), 100u);
}

TEST_F(SetupListsTest, TheNoteStaysUntilTheUserTypes) {
    state->newEntry = "a.example";
    state->addEntry();
    ASSERT_TRUE(state->added.get().has_value());
    EXPECT_EQ(state->newEntry.get(), "");
    // New text drops the note of the last addition, since it no longer belongs to what is in the
    // field.
    state->newEntry = "b";
    EXPECT_FALSE(state->added.get().has_value());
    state->newEntry = "bad_word!";
    state->addEntry();
    // addEntry() itself empties the field after a success, so an emptied field must keep the note;
    // otherwise the note would vanish as soon as it was set.
    state->newEntry = "";
    EXPECT_TRUE(state->added.get().has_value()) << "clearing the field keeps the note";
}

TEST_F(SetupListsTest, RowsNewestFirstAndRemoval) {
    EXPECT_TRUE(shown().empty());
    state->newEntry = "a.example xn--bcher-kva.example";
    state->addEntry();
    // The settings keep the oldest entry first and the rows turn that round, so the name typed
    // last leads.
    EXPECT_EQ(shown(), (std::vector<std::string>{"xn--bcher-kva.example", "a.example"}));
    const auto rows = state->entryRows();
    EXPECT_TRUE(rows[0].first);
    EXPECT_FALSE(rows[1].first);
    // The row's value stays in the stored xn-- form, which removeEntry() takes below; only the
    // readable text is decoded.
    EXPECT_EQ(rows[0].readable, "bücher.example");

    const auto result = state->added.get();
    state->removeEntry("xn--bcher-kva.example");
    EXPECT_EQ(shown(), std::vector<std::string>{"a.example"});
    EXPECT_EQ(state->added.get(), result) << "removing leaves the note";
    state->removeEntry("a.example");
    EXPECT_TRUE(shown().empty());
    EXPECT_EQ(world.undo.forgets, 0);
}

TEST_F(SetupListsTest, TheBlackListIsEditedInBlackListMode) {
    // Heading, symbol and the list that addEntry() writes to all follow the list mode, so the
    // switch comes before any check.
    world.settings->switchListMode(Mode::blocklist);
    world.time.settle();
    EXPECT_EQ(state->pageHeading(SetupPage::lists), "Black List");
    EXPECT_EQ(state->pageSymbol(SetupPage::lists), "text.badge.xmark");
    EXPECT_EQ(fenwarden::SetupState::listDetail(Mode::blocklist),
              "Addresses on the black list are available only through a secure connection.");
    state->newEntry = "ads.example";
    state->addEntry();
    EXPECT_EQ(world.settings->blockList.get(), std::vector<std::string>{"ads.example"});
    EXPECT_EQ(shown(), std::vector<std::string>{"ads.example"});
}

TEST_F(SetupListsTest, WithoutTheBridgeNothingHappens) {
    world.settings->setEntries({"a.example"}, false);
    // With the model's actions gone, adding and removing both return without a change. The typed
    // text stays too, so the user loses nothing.
    world.bridge->model.actions.reset();
    state->newEntry = "b.example";
    state->addEntry();
    state->removeEntry("a.example");
    EXPECT_EQ(world.settings->entries(false), std::vector<std::string>{"a.example"});
    EXPECT_FALSE(state->added.get().has_value());
    EXPECT_EQ(state->newEntry.get(), "b.example");
}

}  // namespace
}  // namespace fenwarden::testing
