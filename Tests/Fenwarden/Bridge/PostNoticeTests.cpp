/*
 * Posts a notice through the bridge's board with notifications off and on, and compares what the
 * completion is told, what postedThisRun remembers and what the fake notification centre holds.
 */
#include <gtest/gtest.h>

#include "BridgeFixture.h"

namespace fenwarden::testing {
namespace {

MenuProblem::Notice notice(std::string id) {
    return {.id = std::move(id), .title = "Title", .body = "Body", .category = "shared"};
}

TEST(PostNoticeTest, WithNotificationsOffNothingIsPosted) {
    BridgeWorld world;
    world.bridge->start();
    world.time.settle();
    // Starts empty, so a completion that is never called fails the comparison instead of passing
    // for a refusal.
    std::optional<bool> posted;
    world.bridge->board().post(notice("shared-a.example"), [&](bool accepted) { posted = accepted; });
    EXPECT_EQ(posted, false);
    EXPECT_TRUE(world.bridge->postedThisRun.empty());
    EXPECT_TRUE(world.notifications.posted.empty());
}

TEST(PostNoticeTest, WithNotificationsOnTheNoticeIsPostedUnderItsIdentifier) {
    BridgeWorld world;
    world.userDefaults.set("notifications", true);
    world.bridge->start();
    world.time.settle();
    const struct {
        const char* name;
        bool refuses;
        bool posted;
    } rows[] = {{"accepted", false, true}, {"refused by the centre", true, false}};
    for (const auto& row : rows) {
        world.notifications.refuses = row.refuses;
        std::optional<bool> posted;
        world.bridge->board().post(notice("shared-a.example"), [&](bool accepted) { posted = accepted; });
        EXPECT_EQ(posted, row.posted) << row.name;
        // The identifier stays recorded after the refused post too, so postedThisRun doesn't tell
        // whether the centre accepted the latest one.
        EXPECT_TRUE(world.bridge->postedThisRun.contains("shared-a.example")) << row.name;
    }
    // Two posts were made under one identifier and the second was refused, which leaves one
    // request.
    ASSERT_EQ(world.notifications.posted.size(), 1u);
    EXPECT_EQ(world.notifications.posted[0].identifier, "shared-a.example");
    EXPECT_EQ(world.notifications.posted[0].category, "shared");
    EXPECT_EQ(world.notifications.posted[0].title, "Title");

    world.bridge->board().withdraw({"shared-a.example"});
    EXPECT_TRUE(world.notifications.shown.empty());
}

}  // namespace
}  // namespace fenwarden::testing
