/*
 * Asks a fake daemon for the external address of a site and checks that each question is answered
 * once: with the address, or with nothing after a time-out or a lost connection. The clock is
 * moved by hand, so the tests can stop just before and exactly at the time-out.
 */
#include "Fenwarden/ExternalIP/DaemonAddress.h"

#include <gtest/gtest.h>

#include "Fenwarden/ControlClient/ConnectedFixture.h"

using fenwarden::testing::bytesOf;
using fenwarden::testing::ConnectedWorld;

namespace {

// The count reveals a second answer, which the address alone would hide.
struct Heard {
    int answers = 0;
    std::optional<std::string> address;
};

// The callback keeps a reference to `heard`, so that object must outlive the question.
void ask(ConnectedWorld& world, Heard& heard) {
    fenwarden::askDaemonAddress(*world.controller, "bank.example", "dyn", [&](std::optional<std::string> address) {
        ++heard.answers;
        heard.address = std::move(address);
    });
}

}  // namespace

TEST(DaemonAddressTest, OnlyTheAddressOfTheAnswerCounts) {
    ConnectedWorld world;
    world.daemon.script("externalAddressWithSite:echo:reply:",
                        {bytesOf(R"({"ip":"203.0.113.9","country":"NL","org":"Tunnel Net"})")});
    Heard heard;
    ask(world, heard);
    ASSERT_TRUE(world.time.settleUntil([&] { return heard.answers == 1; }));
    EXPECT_EQ(heard.address, "203.0.113.9");
    EXPECT_EQ(world.daemon.calls().back().first, "externalAddressWithSite:echo:reply:");

    world.time.advance(fenwarden::daemonAnswerTime);
    EXPECT_EQ(heard.answers, 1) << "the time-out after an answer does nothing";
}

TEST(DaemonAddressTest, ASilentDaemonGivesNothingAfterThirtySeconds) {
    ConnectedWorld world;
    world.daemon.setAnswering(false);
    Heard heard;
    ask(world, heard);
    ASSERT_TRUE(world.callsArrive(1));
    // Half a second short of the limit nothing may be heard; the next half second reaches it
    // exactly.
    world.time.advance(fenwarden::daemonAnswerTime - 0.5);
    EXPECT_EQ(heard.answers, 0);
    world.time.advance(0.5);
    EXPECT_EQ(heard.answers, 1);
    EXPECT_EQ(heard.address, std::nullopt);

    // A lost connection answers at once.
    Heard dropped;
    ask(world, dropped);
    ASSERT_TRUE(world.callsArrive(2));
    world.daemon.dropConnections();
    ASSERT_TRUE(world.time.settleUntil([&] { return dropped.answers == 1; }));
    EXPECT_EQ(dropped.address, std::nullopt);
    world.daemon.setAnswering(true);
    // Passing the full time-out shows that it adds no second answer after the lost connection.
    world.time.advance(fenwarden::daemonAnswerTime);
    EXPECT_EQ(dropped.answers, 1);
}
