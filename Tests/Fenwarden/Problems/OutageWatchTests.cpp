/*
 * Checks when a lost tunnel is reported and when the report is taken back. The first tests feed
 * statuses and times straight into `OutageWatch::update` and compare the step it returns. The
 * others hand statuses to a started bridge and look at the requests and notifications that follow.
 * An outage begins with a drop from up to down, must last for the delay, and is told once until
 * the tunnel returns or is no longer expected.
 */
#include "Fenwarden/Problems/OutageWatch.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fenwarden/Bridge/BridgeFixture.h"

namespace fenwarden::testing {
namespace {

using Step = OutageWatch::Step;
using Ids = std::vector<std::string>;

// Enforcing and armed, so a tunnel that is down counts as an outage. The other fields keep their
// defaults.
FilterStatus tunnel(bool up) {
    FilterStatus status;
    status.mode = Policy::Mode::enforce;
    status.tunnelUp = up;
    status.armed = true;
    return status;
}

TEST(OutageWatchTest, StepsThroughAnOutage) {
    // Each variant is down but differs from `tunnel(false)` in one field, which is enough to make
    // the missing tunnel no outage.
    auto observing = tunnel(false);
    observing.mode = Policy::Mode::observe;
    auto yielded = tunnel(false);
    yielded.yieldedToTamsel = true;
    auto unchosen = tunnel(false);
    unchosen.chosen = false;
    auto notFiltering = tunnel(false);
    notFiltering.filtering = false;
    auto unarmed = tunnel(false);
    unarmed.armed = false;
    // `at` is in seconds and `step` is what the update at that moment must return.
    struct Update {
        FilterStatus status;
        double at;
        Step step;
    };
    // The delay is 3.5 s. Down at 1 and still down at 4.5 is exactly 3.5 s and notifies; at 4.4 it
    // is 3.4 s and does not. An up in between starts the count afresh, so the drop at 5 gives
    // `wait` again. Observing ends a told outage although the tunnel stays down. In the last row
    // the exempt statuses also wipe out the earlier up, so the plain down at 17 is no drop.
    const struct {
        const char* name;
        std::vector<Update> updates;
    } rows[] = {
        {"up, down, down 4 s later", {{tunnel(true), 0, Step::nothing}, {tunnel(false), 1, Step::wait},
                                      {tunnel(false), 5, Step::notify}, {tunnel(false), 9, Step::nothing}}},
        {"up, down, up within 3.5 s", {{tunnel(true), 0, Step::nothing}, {tunnel(false), 1, Step::wait},
                                       {tunnel(false), 4.4, Step::nothing}, {tunnel(true), 4.4, Step::nothing},
                                       {tunnel(false), 5, Step::wait}}},
        {"up, down (told), up", {{tunnel(true), 0, Step::nothing}, {tunnel(false), 1, Step::wait},
                                 {tunnel(false), 4.5, Step::notify}, {tunnel(true), 6, Step::restored},
                                 {tunnel(true), 7, Step::nothing}}},
        {"observe while told", {{tunnel(true), 0, Step::nothing}, {tunnel(false), 1, Step::wait},
                                {tunnel(false), 5, Step::notify}, {observing, 6, Step::restored}}},
        {"first status down", {{tunnel(false), 0, Step::nothing}, {tunnel(false), 10, Step::nothing},
                               {tunnel(false), 100, Step::nothing}}},
        {"yielded, unchosen, not filtering or unarmed",
         {{tunnel(true), 0, Step::nothing}, {yielded, 1, Step::nothing}, {unchosen, 5, Step::nothing},
          {notFiltering, 9, Step::nothing}, {unarmed, 13, Step::nothing}, {tunnel(false), 17, Step::nothing}}},
    };
    for (const auto& row : rows) {
        // A watch remembers earlier statuses, so every row starts with a new one.
        OutageWatch watch;
        for (size_t i = 0; i < row.updates.size(); ++i) {
            const auto& update = row.updates[i];
            EXPECT_EQ(watch.update(update.status, 3.5, update.at), update.step) << row.name << ", status " << i;
        }
    }

    OutageWatch immediate;
    immediate.update(tunnel(true), 0, 0);
    // With a delay of 0 the drop itself notifies, without a `wait` in between.
    EXPECT_EQ(immediate.update(tunnel(false), 0, 1), Step::notify) << "no delay";
}

TEST(OutageWatchTest, AfterARestartADeliveredNoticeIsToldButNotTimed) {
    // `told` is set as if an earlier run had left its notice on screen. An up status must then
    // take it back, although this watch never saw the drop.
    OutageWatch up{.told = true};
    EXPECT_EQ(up.update(tunnel(true), 3.5, 0), Step::restored);
    OutageWatch down{.told = true};
    EXPECT_EQ(down.update(tunnel(false), 3.5, 0), Step::nothing);
    EXPECT_TRUE(down.told);
    // Even 100 s of being down brings no second notice, since `told` already stands for the one on
    // screen.
    EXPECT_EQ(down.update(tunnel(false), 3.5, 100), Step::nothing) << "not posted again";
}

// A started bridge with notifications on, whose statuses the test hands to
// the status callback.
class OutageWorld : public BridgeWorld {
public:
    OutageWorld() {
        // Set before the start, so that the bridge comes up with notifications on.
        userDefaults.set("notifications", true);
        bridge->start();
        time.settle();
    }
    void report(bool up) {
        // Goes in where the controller reports a status; settling then lets the work it set off
        // finish before the test looks.
        controller->onStatus(tunnel(up));
        time.settle();
    }
    size_t statusRequests() const { return callsOf("statusWithReply:"); }
};

TEST(OutageWatchTest, TheBridgeAsksAgainThenTellsAndWithdraws) {
    OutageWorld world;
    // A drop needs an earlier up: a first status that is already down starts no outage.
    world.report(true);
    world.report(false);
    // The start may have asked for statuses too, so only the increase from here counts.
    const size_t asked = world.statusRequests();
    world.time.advance(3.9);
    world.fence();
    EXPECT_EQ(world.statusRequests(), asked);
    world.time.advance(0.1);
    world.fence();
    EXPECT_EQ(world.statusRequests(), asked + 1) << "one status request 4 s after the drop";
    // The timer only asks for a fresh status. It is this answer, still down after the delay, that
    // posts the notice.
    world.report(false);
    ASSERT_EQ(world.notifications.posted.size(), 1u);
    const auto& notice = world.notifications.posted[0];
    EXPECT_EQ(notice.identifier, "outage");
    EXPECT_EQ(notice.title, "Secure connection dropped");
    EXPECT_EQ(notice.body, world.bridge->listModeNote());
    // Without a category the notice offers no actions.
    EXPECT_EQ(notice.category, std::nullopt);
    EXPECT_TRUE(world.bridge->postedThisRun.contains("outage"));

    world.report(true);
    EXPECT_TRUE(world.notifications.shown.empty());
}

TEST(OutageWatchTest, ANoticeNotPostedIsTriedAgainAtTheNextStatus) {
    // Two ways for a post to fail: the user has notifications switched off, or the centre refuses
    // it.
    for (const bool off : {true, false}) {
        OutageWorld world;
        if (off)
            world.bridge->model.showNotifications = false;
        else
            world.notifications.refuses = true;
        world.time.settle();
        world.report(true);
        world.report(false);
        world.time.advance(4);
        world.report(false);
        // A failed post must not count as told, or the outage would stay silent for good.
        EXPECT_FALSE(world.bridge->outage.told) << off;
        world.bridge->model.showNotifications = true;
        world.notifications.refuses = false;
        world.time.settle();
        // No time passes before this status: the outage is already old enough, so the next one
        // down posts at once.
        world.report(false);
        EXPECT_EQ(world.notifications.deliveredIdentifiers(), Ids{"outage"}) << off;
    }
}

TEST(OutageWatchTest, AWallClockJumpNeitherFiresNorHidesTheNotice) {
    OutageWorld world;
    world.report(true);
    world.report(false);
    // Moves the wall clock a day (86,400 s) ahead without advancing the test's time, so the outage
    // has not lasted any longer.
    world.time.clock().setNow(platform::now().adding(86400));
    world.report(false);
    EXPECT_TRUE(world.notifications.posted.empty()) << "a day on the wall clock is no time down";
    world.time.advance(4);
    // The 4 s have really passed by now. The jump back must not make the outage look younger than
    // it is.
    world.time.clock().setNow(platform::now().adding(-86400));
    world.report(false);
    EXPECT_EQ(world.notifications.deliveredIdentifiers(), Ids{"outage"}) << "nor does a day back hide it";
}

}  // namespace
}  // namespace fenwarden::testing
