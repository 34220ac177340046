/*
 * Checks what a user can do with list subscriptions through the bridge: unsubscribe, restore the
 * previous version, bring back excluded entries, look at the details and find the subscription
 * that covers a typed address. Each test stores its links in the settings, calls the bridge and
 * compares the dialogs shown or the value returned. Links are known by id, and several tests also
 * pass a random id to show that an unknown one has no effect. The bridge is never started here, as
 * these calls work on the settings directly.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fenwarden/Bridge/BridgeFixture.h"
#include "Fenwarden/Settings/SettingsFixture.h"

namespace fenwarden::testing {
namespace {

using Mode = Policy::ListMode;
using Button = Alert::Button;

// Holds one fresh world for each test and two helpers, one that adds a link to the settings and
// one that edits a stored link.
class SubscriptionActionsTest : public ::testing::Test {
protected:
    // Stores a link with its entries and returns the one now last in the settings. The reference
    // points into the stored list and is good only until that list is replaced, so tests copy the
    // id out at once.
    ListLink& subscribe(std::string url, Mode mode, bool closed, std::vector<std::string> entries = {}) {
        testsupport::storeLink(*world.settings, testsupport::makeLink(url, mode, closed), std::move(entries));
        return const_cast<ListLink&>(world.settings->links.get().back());
    }
    // Edits a copy of the links and assigns the whole list back, so the settings see a normal
    // change. An id that matches nothing stores the same links again.
    void change(const platform::UUID& id, const std::function<void(ListLink&)>& edit) {
        auto links = world.settings->links.get();
        for (auto& link : links) {
            if (link.id == id) edit(link);
        }
        world.settings->links = links;
    }

    BridgeWorld world;
};

// The dialog names the list without its scheme but with its letter case kept. The text below names
// the list that would lose addresses, which follows from the link's own mode and closed flag.
TEST_F(SubscriptionActionsTest, UnsubscribingNamesTheListTheSubscriptionFeeds) {
    const auto white = subscribe("HTTPS://Lists.Example/White.txt", Mode::allowlist, false).id;
    const auto black = subscribe("http://Lists.Example/Black.txt", Mode::blocklist, false).id;
    const auto closed = subscribe("https://lists.example/closed.txt", Mode::blocklist, true).id;
    // A black-list subscription keeps its own list's name in white-list mode.
    ASSERT_EQ(world.settings->listMode.get(), Mode::allowlist);
    for (const auto& id : {white, black, closed}) world.bridge->confirmUnsubscribe(id);
    // An unknown id must not open a dialog, so three are expected and not four.
    world.bridge->confirmUnsubscribe(platform::UUID::random());

    const auto& shown = world.alerts.shown();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0], (Alert{"Unsubscribe from the list Lists.Example/White.txt?",
                               "The addresses of this subscription will be removed from the white list.",
                               {Button{"Unsubscribe", true, true, false}, Button{"Cancel", false, false, true}}}));
    EXPECT_EQ(shown[1].message, "Unsubscribe from the list Lists.Example/Black.txt?");
    EXPECT_EQ(shown[1].informativeText, "The addresses of this subscription will be removed from the black list.");
    EXPECT_EQ(shown[2].informativeText, "The addresses of this subscription will be removed from «Always Blocked».");

    // The button after the first is Cancel. The answers are Cancel, Unsubscribe, Cancel, so only
    // the black-list link goes and the other two stay in their order.
    world.alerts.answer(Alert::firstButton + 1);
    world.alerts.answer(Alert::firstButton);
    world.alerts.answer(Alert::firstButton + 1);
    std::vector<platform::UUID> left;
    for (const auto& link : world.settings->links.get()) left.push_back(link.id);
    EXPECT_EQ(left, (std::vector<platform::UUID>{white, closed}));
}

// Only the question is checked: the dialog is left unanswered, and an unknown id adds no second
// one.
TEST_F(SubscriptionActionsTest, RestoringThePreviousVersionAsksFirstAndWaitsForTheDialogToGo) {
    const auto id = subscribe("https://Lists.Example/a.txt", Mode::allowlist, false).id;
    world.bridge->confirmRestorePrevious(id);
    EXPECT_EQ(world.alerts.shown().back(),
              (Alert{"Restore the previous version of the list Lists.Example/a.txt?",
                     "Auto-refresh of the subscription will be turned off.",
                     {Button{"Restore", true, true, false}, Button{"Cancel", false, false, true}}}));
    world.bridge->confirmRestorePrevious(platform::UUID::random());
    EXPECT_EQ(world.alerts.shown().size(), 1u);
}

// The details list what the subscription holds, excluded entries included, and the excluded ones
// again on their own. Clearing the exclusions empties the second list and leaves the first as it
// was. An unknown id gives empty details.
TEST_F(SubscriptionActionsTest, ExcludedEntriesComeBackAndDetailsShowWhatTheSubscriptionHolds) {
    const auto id = subscribe("https://lists.example/a.txt", Mode::allowlist, false, {"a.example", "b.example"}).id;
    world.settings->setExcluded({"b.example"}, true, id);
    EXPECT_EQ(world.bridge->linkDetails(id), (LinkDetails{{"a.example", "b.example"}, {"b.example"}}));
    world.bridge->clearExcluded(id);
    EXPECT_EQ(world.bridge->linkDetails(id), (LinkDetails{{"a.example", "b.example"}, {}}));
    EXPECT_EQ(world.bridge->linkDetails(platform::UUID::random()), LinkDetails{});
}

// A typed address is covered when it or one of its parents is in an enabled subscription of the
// same page and is not excluded there. The links are set up so that each reason for a miss has its
// own row.
TEST_F(SubscriptionActionsTest, TheSubscriptionThatCoversATypedAddress) {
    subscribe("https://lists.example/off.txt", Mode::allowlist, false, {"off.example"});
    // Works on the link stored last, so it has to run before the next one is added. The same goes
    // for the change after the excluded subscription.
    change(world.settings->links.get().back().id, [](ListLink& link) { link.enabled = false; });
    const auto excluding =
        subscribe("https://Lists.Example/Parents.txt", Mode::allowlist, false, {"shop.example", "deep.a.example"}).id;
    world.settings->setExcluded({"deep.a.example"}, true, excluding);
    subscribe("https://lists.example/closed.txt", Mode::allowlist, true, {"closed.example"});
    subscribe("https://lists.example/excluded.txt", Mode::allowlist, false, {"x.example"});
    change(world.settings->links.get().back().id, [](ListLink& link) { link.removed = {"x.example"}; });

    // For example, " Cart.SHOP.example" is trimmed and lowered to cart.shop.example, whose parent
    // shop.example is listed. The blanks there include a wide and a no-break space, so trimming
    // must handle more than ASCII. The last row also ends in a listed parent, yet a name of over
    // 10,000 characters gives no match.
    struct Case {
        std::string label;
        std::string typed;
        // Picks the page that is searched: true looks at the closed subscriptions, false at the
        // others.
        bool closed;
        std::optional<std::string> expected;
    } cases[] = {
        {"the name itself", "shop.example", false, "Lists.Example/Parents.txt"},
        {"a name below a listed parent, trimmed and lowered", " \t\u3000Cart.SHOP.example\u00A0", false,
         "Lists.Example/Parents.txt"},
        {"a parent of a listed name", "a.example", false, std::nullopt},
        {"excluded by the user", "deep.a.example", false, std::nullopt},
        {"excluded in another subscription", "x.example", false, std::nullopt},
        {"a disabled subscription", "off.example", false, std::nullopt},
        {"the other page", "closed.example", false, std::nullopt},
        {"Always Blocked", "www.closed.example", true, "lists.example/closed.txt"},
        {"no dot", "localhost", false, std::nullopt},
        {"blanks", " \t ", false, std::nullopt},
        {"10 kB", std::string(10'000, 'a') + ".shop.example", false, std::nullopt},
    };
    for (const auto& test : cases)
        EXPECT_EQ(world.bridge->subscription(test.typed, test.closed), test.expected) << test.label;
}

}  // namespace
}  // namespace fenwarden::testing
