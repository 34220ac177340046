/*
 * Checks the controller's link to the daemon, with calls crossing a real socket to a fake daemon.
 * Asking the controller for a proxy opens a connection or reuses the current one, and `generation`
 * rises with each new one. A call then ends in its reply or in the error handler given to the
 * proxy. The tests follow arguments and replies both ways, then drop the connection, present a
 * wrong peer and send unusable data. They read the controller's state directly to see what a loss
 * clears.
 */
#include <gtest/gtest.h>

#include "ConnectedFixture.h"

namespace fenwarden::testing {
namespace {

using platform::XPCValues;

// Each row holds a selector, the arguments as the daemon should see them, a scripted reply and the
// proxy call meant to produce them. A mistyped selector, swapped arguments or a lost reply value
// fails under that row's name.
TEST(ControlConnectionTest, EachCallReachesTheDaemonWithItsArgumentsAndItsReplyComesBackOnMain) {
    using Proxy = FilterXPCProxy;
    const platform::Bytes payload = bytesOf("{}");
    const platform::Bytes answer = bytesOf("[1]");
    struct Row {
        const char* selector;
        XPCValues arguments;
        XPCValues reply;
        std::function<void(Proxy&, std::function<void(XPCValues)>)> call;
    };
    // These two adapters turn a typed reply, a flag or bytes, back into a value list, so that one
    // comparison serves all rows. They hold `done` by value because the reply comes after the call
    // has returned.
    auto flag = [](std::function<void(XPCValues)> done) { return [done](bool value) { done({value}); }; };
    auto data = [](std::function<void(XPCValues)> done) {
        return [done](platform::Bytes value) { done({std::move(value)}); };
    };
    // Number types matter in the arguments: the whole 120 given to `setMode` arrives as the
    // floating-point 120.0, while limits and day counts arrive as 64-bit integers.
    const Row rows[] = {
        {"setConfiguration:reply:", {payload}, {false}, [&](Proxy& p, auto done) { p.setConfiguration(payload, flag(done)); }},
        {"setMode:revertAfter:reply:", {std::string("off"), 120.0}, {true},
         [&](Proxy& p, auto done) { p.setMode("off", 120, flag(done)); }},
        {"statusWithReply:", {}, {answer}, [&](Proxy& p, auto done) { p.statusWithReply(data(done)); }},
        {"secureConnectionAppsWithReply:", {}, {answer},
         [&](Proxy& p, auto done) { p.secureConnectionAppsWithReply(data(done)); }},
        {"decideSecureConnectionApp:state:reply:", {std::string("org.example.vpn"), std::string("allowed")}, {true},
         [&](Proxy& p, auto done) { p.decideSecureConnectionApp("org.example.vpn", "allowed", flag(done)); }},
        {"clearLogWithReply:", {}, {true}, [&](Proxy& p, auto done) { p.clearLogWithReply(flag(done)); }},
        {"blockLogWithLimit:reply:", {int64_t(300)}, {answer},
         [&](Proxy& p, auto done) { p.blockLogWithLimit(300, data(done)); }},
        {"connectionsWithReply:", {}, {answer}, [&](Proxy& p, auto done) { p.connectionsWithReply(data(done)); }},
        {"trafficWithDays:reply:", {int64_t(30)}, {answer},
         [&](Proxy& p, auto done) { p.trafficWithDays(30, data(done)); }},
        {"trafficMonthsWithReply:", {}, {answer}, [&](Proxy& p, auto done) { p.trafficMonthsWithReply(data(done)); }},
        {"addressesWithSpan:reply:", {std::string("day")}, {answer},
         [&](Proxy& p, auto done) { p.addressesWithSpan("day", data(done)); }},
        {"clearTrafficWithReply:", {}, {false}, [&](Proxy& p, auto done) { p.clearTrafficWithReply(flag(done)); }},
        {"launchedPrograms:reply:", {payload}, {answer},
         [&](Proxy& p, auto done) { p.launchedPrograms(payload, data(done)); }},
        {"externalAddressWithSite:echo:reply:", {std::string("example.com"), std::string("amazon")}, {answer},
         [&](Proxy& p, auto done) { p.externalAddressWithSite("example.com", "amazon", data(done)); }},
        {"setSiteWatch:reply:", {payload}, {true}, [&](Proxy& p, auto done) { p.setSiteWatch(payload, flag(done)); }},
        {"tamselSettingsWithReply:", {}, {answer}, [&](Proxy& p, auto done) { p.tamselSettingsWithReply(data(done)); }},
        {"takeTamselProgramsWithReply:", {}, {true},
         [&](Proxy& p, auto done) { p.takeTamselProgramsWithReply(flag(done)); }},
        {"prepareRemovalWithReply:", {}, {true}, [&](Proxy& p, auto done) { p.prepareRemovalWithReply(flag(done)); }},
        {"cancelRemovalWithReply:", {}, {false}, [&](Proxy& p, auto done) { p.cancelRemovalWithReply(flag(done)); }},
        {"takeControlWithReply:", {}, {true}, [&](Proxy& p, auto done) { p.takeControlWithReply(flag(done)); }},
    };
    // One world serves all the rows, so the calls add up from row to row and the connection is
    // expected to stay the same.
    ConnectedWorld world;
    size_t calls = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.selector);
        world.daemon.script(row.selector, row.reply);
        std::optional<XPCValues> received;
        auto remote = world.controller->proxy([] { ADD_FAILURE() << "the call failed"; });
        ASSERT_TRUE(remote);
        // The value is stored from a block on the main queue, the queue that the wait below runs.
        // So `received` needs no lock, whichever thread brings the reply.
        row.call(*remote, [&](XPCValues values) {
            platform::DispatchQueue::main().async([&received, values] { received = values; });
        });
        ASSERT_TRUE(world.time.settleUntil([&] { return received.has_value(); }));
        EXPECT_EQ(*received, row.reply);
        ++calls;
        // An exact total rather than a minimum: a call sent twice would fail here, even with the
        // right arguments.
        ASSERT_EQ(world.daemon.calls().size(), calls);
        EXPECT_EQ(world.daemon.calls().back(), (testsupport::FakeFilterDaemon::Call{row.selector, row.arguments}));
    }
    EXPECT_EQ(world.controller->generation, 1);  // one connection served them all
}

// A loss fails only the call still open, clears what was known of the daemon and reports one
// change. The next proxy then makes a second connection.
TEST(ControlConnectionTest, ADaemonThatGoesAwayIsLostOnceAndTheNextCallConnectsAgain) {
    ConnectedWorld world;
    // The state is set to the opposite of what a loss leaves behind, so each check after the drop
    // shows a real change.
    world.controller->status = FilterStatus{};
    world.controller->latest = FilterStatus{};
    world.controller->needsSettings = false;
    int errors = 0;
    world.controller->proxy([&] { ++errors; })->statusWithReply([](platform::Bytes) {});
    // The first call has to be answered before the drop, or its handler would count as an error
    // too and the total would be 2.
    ASSERT_TRUE(world.daemon.waitForCalls(1));
    world.time.settle();
    // Moves the clock off its starting time, so that `silentSince` can only equal the present if
    // the loss set it.
    world.time.advance(30);
    // Without an answer the second call is still open when the connection drops, and this is what
    // makes its error handler run.
    world.daemon.setAnswering(false);
    world.controller->proxy([&] { ++errors; })->takeControlWithReply([](bool) {});
    ASSERT_TRUE(world.daemon.waitForCalls(2));
    world.daemon.dropConnections();
    ASSERT_TRUE(world.time.settleUntil([&] { return !world.controller->connection; }));
    // One more settle after the loss is noticed, so that a second report of the same loss would
    // show up in the counts below.
    world.time.settle();
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(world.changes, 1);
    EXPECT_FALSE(world.controller->status.get());
    EXPECT_FALSE(world.controller->latest);
    EXPECT_TRUE(world.controller->needsSettings);
    EXPECT_EQ(world.controller->silentSince, world.time.clock().now());

    world.daemon.setAnswering(true);
    bool answered = false;
    world.controller->proxy([] {})->clearLogWithReply([&](bool) { answered = true; });
    ASSERT_TRUE(world.daemon.waitForCalls(3));
    EXPECT_EQ(world.controller->generation, 2);
}

// A loss is reported with the generation of its connection. One that is not current clears
// `askedAt` and nothing else. The current one drops the connection, but with no status to take
// back it reports no change.
TEST(ControlConnectionTest, AnOldConnectionsLossClearsOnlyTheQuestionAndALossWithoutStatusIsQuiet) {
    ConnectedWorld world;
    // Asking for a proxy is enough to open the connection; no call has to be sent.
    world.controller->proxy([] {});
    world.controller->needsSettings = false;
    world.controller->askedAt = world.time.clock().now();
    // Five above the current generation matches no connection made here, so it stands for one that
    // is not in use.
    world.controller->connectionLost(world.controller->generation + 5);
    EXPECT_FALSE(world.controller->askedAt);
    EXPECT_TRUE(world.controller->connection);
    EXPECT_FALSE(world.controller->needsSettings);

    const auto silentBefore = world.controller->silentSince;
    // Ten seconds pass so that a wrongly renewed `silentSince` would differ from the value saved
    // above.
    world.time.advance(10);
    world.controller->connectionLost(world.controller->generation);
    EXPECT_FALSE(world.controller->connection);
    EXPECT_TRUE(world.controller->needsSettings);
    EXPECT_EQ(world.changes, 0);
    EXPECT_EQ(world.controller->silentSince, silentBefore);
}

// Runs once with no identity and once with another team's. In both the error handler must run, the
// reply must not, and the daemon must see no call at all.
TEST(ControlConnectionTest, APeerThatFailsTheRequirementGetsNoCall) {
    for (const bool identified : {false, true}) {
        ConnectedWorld world;
        // Starts from the installed daemon's identity and changes only team and signer, so the
        // refusal can come only from those two.
        auto impostor = testsupport::FakeFilterDaemon::installed();
        impostor.team = "SOMEONEELSE";
        impostor.signer = "SOMEONEELSE";
        // Set before the proxy is asked for, because the identity is read at the moment of
        // connecting.
        world.daemonIdentity = identified ? std::optional(impostor) : std::nullopt;
        bool failed = false;
        world.controller->proxy([&] { failed = true; })->statusWithReply([](platform::Bytes) {
            ADD_FAILURE() << "answered";
        });
        ASSERT_TRUE(world.time.settleUntil([&] { return failed; }));
        EXPECT_TRUE(world.daemon.calls().empty());
    }
}

// Empty data, broken JSON and a lost connection all give nil, while a valid empty list is a real
// answer, heard as "programs 0". Each round adds exactly two entries, so every call is answered
// once.
TEST(ControlConnectionTest, TheAsyncCallsAnswerNilOnEveryFailure) {
    ConnectedWorld world;
    std::vector<std::string> heard;
    auto askBoth = [&] {
        world.controller->launchedPrograms({}, [&](auto programs) {
            heard.push_back(programs ? "programs " + std::to_string(programs->size()) : "no programs");
        });
        world.controller->externalAddress("example.com", "amazon", [&](auto info) {
            heard.push_back(info ? "address" : "no address");
        });
    };
    askBoth();  // empty data
    ASSERT_TRUE(world.time.settleUntil([&] { return heard.size() == 2; }));
    world.daemon.script("launchedPrograms:reply:", {bytesOf("[]")});
    // The text breaks off after the colon, so it cannot be parsed.
    world.daemon.script("externalAddressWithSite:echo:reply:", {bytesOf("{\"ip\":")});
    askBoth();  // a good empty list, and garbage
    ASSERT_TRUE(world.time.settleUntil([&] { return heard.size() == 4; }));
    world.daemon.setAnswering(false);
    askBoth();
    // Two calls in each of three rounds make 6. Both of the last must have arrived before the
    // drop, so that they fail while waiting for a reply.
    ASSERT_TRUE(world.daemon.waitForCalls(6));
    world.daemon.dropConnections();  // calls fail
    ASSERT_TRUE(world.time.settleUntil([&] { return heard.size() == 6; }));
    EXPECT_EQ(heard, (std::vector<std::string>{"no programs", "no address", "programs 0", "no address",
                                               "no programs", "no address"}));
}

}  // namespace
}  // namespace fenwarden::testing
