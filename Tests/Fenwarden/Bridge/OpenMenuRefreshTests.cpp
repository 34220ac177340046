/*
 * Runs the bridge on a test clock and checks when an open menu is rebuilt, when only its detail
 * line is changed, and when it is left alone. OpenMenuWorld starts from a ready, protecting filter
 * and plays the application's delegate: open() builds the menu and then reports it opened, and
 * highlight() decides when a held rebuild may go ahead. FakeMenu keeps each build and each detail
 * update in order. A test changes the model or the controller, advances the clock past the refresh
 * delay and reads those records.
 */
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fenwarden/Bridge/BridgeFixture.h"
#include "Fenwarden/StatusMenu/MenuView.h"

namespace fenwarden::testing {
namespace {

// Records what the bridge does to the menu.
class FakeMenu final : public MenuView {
public:
    void build(const StatusMenu::State& state) override { builds.push_back(state); }
    void updateDetail(const std::optional<std::string>& detail) override { details.push_back(detail); }
    bool isOpen() const override { return open; }

    // The first build is the opening itself and is taken off. Call this only after open(): with
    // nothing recorded, 0 - 1 + 0 wraps round to the largest size_t.
    size_t refreshes() const { return builds.size() - 1 + details.size(); }

    std::vector<StatusMenu::State> builds;
    std::vector<std::optional<std::string>> details;
    bool open = true;
};

FilterStatus protecting(Policy::Mode mode = Policy::Mode::enforce) {
    FilterStatus status;
    status.mode = mode;
    status.armed = true;
    status.tunnelUp = true;
    return status;
}

// A menu opened over a filter that protects. The daemon answers status
// requests with nothing readable, so the status stays the test's own.
class OpenMenuWorld : public BridgeWorld {
public:
    OpenMenuWorld() {
        controller->setup = FilterController::Setup::ready();
        controller->status = protecting();
    }

    // What the application's delegate does when the menu opens.
    void open() {
        bridge->buildMenu(*menu, bridge->menuState());
        bridge->menuOpened(menu);
    }

    // The status requests that reached the daemon, once the last one was
    // answered.
    size_t statusRequests(size_t expected) {
        // The number expected is the total of calls at the daemon, which may be larger than the
        // count returned, since other calls such as a fence's are in it.
        EXPECT_TRUE(callsArrive(expected));
        EXPECT_TRUE(time.settleUntil([&] { return !controller->askedAt; }));
        return callsOf("statusWithReply:");
    }

    // What the delegate does when the pointer moves to another item.
    void highlight(bool hasSubmenu) {
        bridge->holdsSubmenu = hasSubmenu;
        // Moving from one submenu to another keeps the rebuild waiting; it runs on the first item
        // without a submenu, and only if one is due.
        if (!hasSubmenu && bridge->menuStale) bridge->refreshOpenMenu();
    }

    std::shared_ptr<FakeMenu> menu = std::make_shared<FakeMenu>();
};

TEST(OpenMenuRefreshTest, ADetailChangeIsMadeInPlaceAndAnyOtherRebuilds) {
    OpenMenuWorld world;
    world.open();
    ASSERT_EQ(world.menu->builds.size(), 1u);
    EXPECT_EQ(world.menu->builds[0].detail, "No blocks today");

    world.bridge->model.blockedToday = 3;
    // The refresh comes between 0.14 and 0.16 seconds after the last change, as the burst test
    // below shows, so each step of 0.15 lets one through.
    world.time.advance(0.15);
    EXPECT_EQ(world.menu->builds.size(), 1u);
    EXPECT_EQ(world.menu->details, (std::vector<std::optional<std::string>>{"Blocked today: 3"}));

    world.controller->status = protecting(Policy::Mode::off);
    world.time.advance(0.15);
    ASSERT_EQ(world.menu->builds.size(), 2u) << "a change of the controller";
    EXPECT_EQ(world.menu->builds[1].title, "Filter off");
    EXPECT_EQ(world.bridge->menuShape, StatusMenu::shape(world.menu->builds[1], world.bridge->model));
}

TEST(OpenMenuRefreshTest, ARebuildWaitsWhileASubmenuIsHeld) {
    OpenMenuWorld world;
    world.open();
    world.highlight(true);
    world.bridge->model.blocks = {BlockRecord{.target = "news.example", .app = "Browser"}};
    world.time.advance(0.15);
    EXPECT_EQ(world.menu->builds.size(), 1u);
    EXPECT_TRUE(world.bridge->menuStale);

    world.highlight(true);
    EXPECT_EQ(world.menu->builds.size(), 1u) << "another item with a submenu";
    world.highlight(false);
    EXPECT_EQ(world.menu->builds.size(), 2u);
    EXPECT_FALSE(world.bridge->menuStale);
    world.highlight(false);
    EXPECT_EQ(world.menu->builds.size(), 2u);
}

TEST(OpenMenuRefreshTest, StatusIsAskedEverySecondOnlyWhileTheMenuIsOpen) {
    OpenMenuWorld world;
    world.open();
    EXPECT_EQ(world.statusRequests(1), 1u) << "at once";
    world.time.advance(1);
    EXPECT_EQ(world.statusRequests(2), 2u);
    world.time.advance(1);
    EXPECT_EQ(world.statusRequests(3), 3u);

    world.bridge->menuClosed();
    // Five seconds would bring five more requests if the asking went on; the count has to stay at
    // 3.
    world.time.advance(5);
    world.fence();
    EXPECT_EQ(world.callsOf("statusWithReply:"), 3u);
    world.bridge->model.blockedToday = 7;
    world.time.advance(1);
    EXPECT_TRUE(world.menu->details.empty()) << "no refresh of a closed menu";

    world.open();
    EXPECT_EQ(world.menu->builds.size(), 2u) << "reopening rebuilds, though the shape is the same";
    // Five calls in total: three earlier status requests, the fence's own call and the new
    // request, which makes four for status.
    EXPECT_EQ(world.statusRequests(5), 4u);
    world.time.advance(1);
    EXPECT_EQ(world.statusRequests(6), 5u);
}

TEST(OpenMenuRefreshTest, ABurstOfChangesLeadsToOneRefreshAfterTheLast) {
    OpenMenuWorld world;
    // With the daemon silent, no answer falls in the middle of the burst.
    world.daemon.setAnswering(false);
    world.open();
    for (int change = 1; change <= 10; ++change) {
        world.bridge->model.blockedToday = change;
        // Each change starts the wait anew, so nine steps of 0.1 bring no refresh. After the tenth
        // change 0.14 is still too short, and the further 0.02 makes 0.16, which is enough.
        world.time.advance(change < 10 ? 0.1 : 0.14);
    }
    EXPECT_EQ(world.menu->refreshes(), 0u);
    world.time.advance(0.02);
    EXPECT_EQ(world.menu->refreshes(), 1u);
    EXPECT_EQ(world.menu->details, (std::vector<std::optional<std::string>>{"Blocked today: 10"}));
}

TEST(OpenMenuRefreshTest, AMenuNoLongerShownIsLeftAlone) {
    OpenMenuWorld world;
    world.open();
    world.menu->open = false;
    // The same change rebuilds an open menu in the first test; here isOpen() answers false and
    // nothing may be recorded.
    world.controller->status = protecting(Policy::Mode::off);
    world.time.advance(0.15);
    EXPECT_EQ(world.menu->refreshes(), 0u);

    world.menu->open = true;
    const std::weak_ptr<MenuView> gone = world.menu;
    world.menu.reset();
    // The test held the last owning pointer, so the bridge has to cope with a menu that is gone
    // and must not have kept it alive.
    world.bridge->refreshOpenMenu();
    EXPECT_TRUE(gone.expired());
}

}  // namespace
}  // namespace fenwarden::testing
