/*
 * Tests the page's logic without widgets: adding a typed site, removing it with undo and redo,
 * moving, revealing and renaming. The tab works on a shared model and keeps its own state for the
 * field text, the note after an add, and the ids to scroll to or light. Most tests change the list
 * through the tab and then compare the hosts in order, as ids differ on each run. The last test
 * uses a whole bridge to see that edits travel on to the checker.
 */
#include "Fenwarden/ExternalIPPage/ExternalIPTab.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fenwarden/Bridge/BridgeFixture.h"
#include "Fenwarden/PlatformUI/UndoManager.h"

namespace fenwarden::testing {
namespace {

std::vector<std::string> hostsOf(const std::vector<Site>& sites) {
    std::vector<std::string> hosts;
    for (const auto& site : sites) hosts.push_back(site.host);
    return hosts;
}

class ExternalIPTabTest : public ::testing::Test {
protected:
    // Goes the way of a user: the text is put in first, then submitted, since addSite takes no
    // argument and reads what was typed.
    void add(const std::string& typed) {
        tab.typeSite(typed);
        tab.addSite();
    }

    // Sites a.example … of the given count.
    void watch(size_t count) {
        // The whole list is replaced by new sites with new ids, so an id taken before this call no
        // longer matches. A count of 3 gives a, b and c; above 26 the names leave the alphabet.
        std::vector<Site> sites;
        for (size_t i = 0; i < count; ++i) sites.push_back({.host = std::string(1, char('a' + i)) + ".example"});
        model.sites = sites;
    }

    std::string idAt(size_t index) const { return model.sites.get().at(index).id.uuidString(); }
    std::vector<std::string> hosts() const { return hostsOf(model.sites.get()); }

    UIModel model;
    std::shared_ptr<UndoManager> manager = std::make_shared<UndoManager>();
    // The tab gets a function, not the manager, so a test can still swap or clear the manager
    // after the tab is built.
    ExternalIPTab tab{model, [this] { return manager; }};
};

TEST_F(ExternalIPTabTest, AnEmptyReturnDoesNothing) {
    for (const char* typed : {"", "  \t "}) {
        add(typed);
        EXPECT_TRUE(model.sites.get().empty()) << typed;
        EXPECT_EQ(tab.added.get(), std::nullopt) << typed;
    }
}

TEST_F(ExternalIPTabTest, AddsTheHostAndKeepsTheNoteUntilTyping) {
    add("  HTTPS://Example.com/path ");
    ASSERT_EQ(model.sites.get().size(), 1u);
    const Site& added = model.sites.get()[0];
    // The id is made up during the add and is copied from the stored site, which leaves the other
    // fields to be compared. Spaces, scheme, capitals and path are gone, and the site starts with
    // a default rule.
    EXPECT_EQ(added, (Site{.id = added.id, .host = "example.com", .rule = CountryRule{}}));
    EXPECT_EQ(tab.added.get(), (AddResult{.message = "Added: example.com"}));
    EXPECT_EQ(tab.newSite.get(), "");
    EXPECT_EQ(tab.shown.get(), ExternalIPTab::Ids{added.id.uuidString()});
    EXPECT_TRUE(tab.lit.get().empty()) << "only a reveal lights rows";

    // Adding empties the field itself, so an empty text must not count as new typing, or the note
    // would vanish as soon as it appeared.
    tab.typeSite("");
    EXPECT_TRUE(tab.added.get()) << "emptying the field leaves the note";
    tab.typeSite("e");
    EXPECT_EQ(tab.added.get(), std::nullopt);
}

TEST_F(ExternalIPTabTest, OneSiteForTwoSpellingsAndInvalidTextStays) {
    add("example.com");
    // Cleared so that the id found below can only come from the second add.
    tab.shown = {};
    add("http://EXAMPLE.com:80/?q");
    EXPECT_EQ(hosts(), std::vector<std::string>{"example.com"});
    EXPECT_EQ(tab.added.get(), (AddResult{.message = "example.com is already on the list"}));
    EXPECT_EQ(tab.shown.get(), ExternalIPTab::Ids{idAt(0)}) << "scrolls to the listed site";
    EXPECT_EQ(tab.newSite.get(), "");

    // Refused text stays in the field to be corrected, while a duplicate empties it. Only the
    // refusal is marked as failed.
    add("no_site");
    EXPECT_EQ(tab.added.get(), (AddResult{.message = "Invalid site address", .failed = true}));
    EXPECT_EQ(tab.newSite.get(), "no_site");
    EXPECT_EQ(model.sites.get().size(), 1u);
}

TEST_F(ExternalIPTabTest, UndoOfARemovalPutsTheSiteBack) {
    // In each case c.example is removed from index 2 of five sites. If the list has shrunk to one
    // site, index 2 is past the end and the site is appended; if a site with its id is already
    // there, the undo must not add a second one.
    const struct {
        const char* name;
        // Changes the list between the removal and its undo.
        std::function<void(UIModel&, const Site& removed)> meanwhile;
        std::vector<std::string> after;
    } cases[] = {
        {"at its place", [](UIModel&, const Site&) {},
         {"a.example", "b.example", "c.example", "d.example", "e.example"}},
        {"at the end of a shorter list",
         [](UIModel& model, const Site&) { model.sites = std::vector<Site>{model.sites.get()[0]}; },
         {"a.example", "c.example"}},
        {"not again when it is back",
         [](UIModel& model, const Site& removed) {
             auto sites = model.sites.get();
             sites.push_back(removed);
             model.sites = sites;
         },
         {"a.example", "b.example", "d.example", "e.example", "c.example"}},
    };
    for (const auto& [name, meanwhile, after] : cases) {
        SCOPED_TRACE(name);
        watch(5);
        const Site third = model.sites.get()[2];
        // A note left from an earlier add must go away with a removal.
        tab.added = AddResult{.message = "Added: x.example"};
        tab.removeSite(third.id.uuidString());
        EXPECT_EQ(tab.added.get(), std::nullopt);
        EXPECT_EQ(hosts(), (std::vector<std::string>{"a.example", "b.example", "d.example", "e.example"}));
        meanwhile(model, third);
        manager->undo();
        EXPECT_EQ(hosts(), after);
    }
}

// Redo has to register its own undo again, otherwise the second undo would find nothing. The
// action name is the same in both directions.
TEST_F(ExternalIPTabTest, RemovalUndoesAndRedoesAsRemoval) {
    watch(3);
    const std::vector<std::string> all = hosts();
    tab.removeSite(idAt(1));
    EXPECT_EQ(manager->undoActionName(), "Removal");
    manager->undo();
    EXPECT_EQ(hosts(), all);
    EXPECT_EQ(manager->redoActionName(), "Removal");
    manager->redo();
    EXPECT_EQ(hosts(), (std::vector<std::string>{"a.example", "c.example"}));
    EXPECT_EQ(manager->undoActionName(), "Removal");
    manager->undo();
    EXPECT_EQ(hosts(), all);
}

TEST_F(ExternalIPTabTest, RemovalWithoutUndoManagerStands) {
    // Without a manager the removal still happens and just can't be undone.
    manager = nullptr;
    watch(2);
    tab.removeSite(idAt(0));
    EXPECT_EQ(hosts(), std::vector<std::string>{"b.example"});
}

TEST_F(ExternalIPTabTest, ADraggedSiteTakesTheTargetsPlace) {
    watch(4);
    // The moved site ends at the index the target had, in both directions: a goes from 0 to 3 and
    // the others move up, then from 3 back to 0 and they move down. An unknown target changes
    // nothing, and moves are not registered for undo.
    tab.moveSite(idAt(0), idAt(3));
    EXPECT_EQ(hosts(), (std::vector<std::string>{"b.example", "c.example", "d.example", "a.example"}));
    tab.moveSite(idAt(3), idAt(0));
    EXPECT_EQ(hosts(), (std::vector<std::string>{"a.example", "b.example", "c.example", "d.example"}));
    tab.moveSite(idAt(1), platform::UUID::random().uuidString());
    EXPECT_EQ(hosts(), (std::vector<std::string>{"a.example", "b.example", "c.example", "d.example"}));
    EXPECT_FALSE(manager->canUndo());
}

TEST_F(ExternalIPTabTest, RevealShowsAndLightsTheSiteAndResetsTheRequest) {
    watch(2);
    tab.reveal();
    EXPECT_TRUE(tab.shown.get().empty());
    // The second id belongs to no site. It is still shown and lit, and the request is still reset,
    // so a site that is gone can't leave a request pending.
    for (const platform::UUID& id : {model.sites.get()[1].id, platform::UUID::random()}) {
        model.revealSite = id;
        tab.reveal();
        EXPECT_EQ(model.revealSite.get(), std::nullopt);
        EXPECT_EQ(tab.shown.get(), ExternalIPTab::Ids{id.uuidString()});
        EXPECT_EQ(tab.lit.get(), ExternalIPTab::Ids{id.uuidString()});
    }
}

TEST(ExternalIPTabBridgeTest, ARenameReachesTheCheckerOnceAndAnUnchangedSaveNever) {
    BridgeWorld world;
    world.bridge->start();
    ASSERT_TRUE(world.callsArrive(1));
    UIModel& model = world.bridge->model;
    ExternalIPTab tab{model};
    tab.typeSite("example.com");
    tab.addSite();
    const platform::UUID id = model.sites.get().at(0).id;
    // Taken after the add, so the lists sent for it are not counted. Each entry is one whole list
    // handed to the checker.
    const size_t before = world.ipChecker.sites.size();

    tab.renaming = id;
    tab.saveName("  Example\t");
    EXPECT_EQ(tab.renaming.get(), std::nullopt);
    ASSERT_EQ(world.ipChecker.sites.size(), before + 1);
    EXPECT_EQ(world.ipChecker.sites.back().at(0).name, "Example");

    tab.renaming = id;
    ASSERT_TRUE(tab.nameSheet());
    // Saving the name that the sheet opened with must not reach the checker, so the count stays at
    // one above the start.
    tab.saveName(tab.nameSheet()->name);
    EXPECT_EQ(world.ipChecker.sites.size(), before + 1);
}

}  // namespace
}  // namespace fenwarden::testing
