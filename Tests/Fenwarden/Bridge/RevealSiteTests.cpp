/*
 * Checks that changeCondition opens the settings at the external IP page first and passes the
 * matching site to the model only on the next turn.
 */
#include <gtest/gtest.h>

#include "BridgeFixture.h"

namespace fenwarden::testing {
namespace {

class RevealSiteTest : public ::testing::Test {
protected:
    void SetUp() override {
        world.bridge->start();
        ASSERT_TRUE(world.callsArrive(1));
        // Two sites share the host b.example, so their order here decides which is revealed: b,
        // not c.
        world.bridge->model.sites = {a, b, c};
        world.time.settle();
    }

    SettingsPage shownPage() { return world.windows.last->navigation().page.get(); }

    BridgeWorld world;
    Site a{.host = "a.example"};
    Site b{.host = "b.example"};
    Site c{.host = "b.example"};
};

TEST_F(RevealSiteTest, ThePageThenTheSiteOnTheNextTurn) {
    world.bridge->changeCondition(std::string("b.example"));
    ASSERT_TRUE(world.windows.last);
    EXPECT_EQ(shownPage(), SettingsPage::externalIP);
    EXPECT_EQ(world.bridge->model.revealSite.get(), std::nullopt) << "not before the page is there";
    world.time.settle();
    EXPECT_EQ(world.bridge->model.revealSite.get(), b.id) << "the first site with the host";
}

TEST_F(RevealSiteTest, AnUnknownHostOnlyOpensThePage) {
    // The host has to match exactly: "B.example" differs in case and "example" is only the end of
    // a host. The page opens all the same.
    for (const char* host : {"B.example", "example", ""}) {
        world.bridge->changeCondition(std::string(host));
        world.time.settle();
        EXPECT_EQ(shownPage(), SettingsPage::externalIP) << host;
        EXPECT_EQ(world.bridge->model.revealSite.get(), std::nullopt) << host;
    }
}

}  // namespace
}  // namespace fenwarden::testing
