/*
 * Checks that removals of the filter which overlap share one deactivate request and one answer,
 * and what a later removal does. Each test sets the setup to ready, asks for a removal, settles
 * the test time so that the request goes out, and then gives the system's answer by hand. The list
 * of what the services were asked shows how many requests were really sent.
 */
#include <gtest/gtest.h>

#include "ControlClientFixture.h"

namespace fenwarden::testing {
namespace {


TEST(RemovalQueueTest, RemovalsThatOverlapAllHearTheOneResult) {
    for (const bool refusedByTheSystem : {false, true}) {
        SCOPED_TRACE(refusedByTheSystem ? "refused" : "removed");
        ControllerFixture world;
        world.controller->setup = SetupState::ready();
        std::vector<std::string> heard;
        world.controller->removeExtension([&](bool removed) { heard.push_back("first " + std::to_string(removed)); });
        world.controller->removeExtension([&](bool removed) { heard.push_back("second " + std::to_string(removed)); });
        world.time.settle();
        // The request is already out but not answered here, so this call must join the wait and
        // not send a second deactivate.
        world.controller->removeExtension([&](bool removed) { heard.push_back("third " + std::to_string(removed)); });
        EXPECT_EQ(world.services.asked(), std::vector<std::string>{"deactivate"});
        world.answerServices(refusedByTheSystem ? std::optional(ServiceError{"x", "denied"}) : std::nullopt);
        // std::to_string turns the bool into a digit, so a refusal is heard as "first 0" and a
        // removal as "first 1".
        const std::string result = refusedByTheSystem ? "0" : "1";
        EXPECT_EQ(heard, (std::vector<std::string>{"first " + result, "second " + result, "third " + result}));
    }
}

TEST(RemovalQueueTest, ARemovalAfterTheFilterIsRemovedAnswersAtOnceAndOneAfterARefusalStartsAgain) {
    ControllerFixture world;
    world.controller->setup = SetupState::ready();
    world.controller->removeExtension([](bool) {});
    world.time.settle();
    world.answerServices();
    ASSERT_EQ(world.controller->setup.get(), SetupState::removed());

    std::optional<bool> heard;
    world.controller->removeExtension([&](bool removed) { heard = removed; });
    // Nothing is settled or answered since the call, so the callback must have run inside it.
    EXPECT_EQ(heard, true);
    EXPECT_EQ(world.services.asked().size(), 1u);

    // Activating leaves the removed state, otherwise the next removal would again answer at once
    // and ask nothing.
    world.controller->activateExtension();
    world.answerServices();
    world.controller->removeExtension([&](bool removed) { heard = removed; });
    world.time.settle();
    world.answerServices(ServiceError{"x", "denied"});
    EXPECT_EQ(heard, false);
    world.controller->removeExtension([&](bool removed) { heard = removed; });
    world.time.settle();
    world.answerServices();
    EXPECT_EQ(heard, true);
    EXPECT_EQ(world.services.asked(), (std::vector<std::string>{"deactivate", "activate", "deactivate", "deactivate"}));
}

}  // namespace
}  // namespace fenwarden::testing
