/*
 * Checks how wishes for the DNS proxy, on or off, become load, save and remove requests to the
 * system. A wish starts with a load, and a save or a removal follows only if the loaded state
 * differs from it. Requests are held until a test releases them, so further wishes, suspensions
 * and outside changes can be placed while one is running. The control's `applied`, `next`,
 * `wanted` and `retryAt` show what it believes and what it still has to do, and the log and the
 * list of answered requests show what it did.
 */
#include <gtest/gtest.h>

#include "ControlClientFixture.h"

namespace fenwarden::testing {
namespace {

// Enabled and with our own identifier: a load that finds this needs no save.
const SavedConfiguration ourProxy{"tech.tavrin.fenwarden.filter", "Fenwarden", true};
const ServiceError denied{"org.freedesktop.DBus.Error.AccessDenied", "Access denied"};

// Requests are held, so each test decides when the system answers.
struct ProxyWorld {
    ProxyWorld() {
        // Set before the control is made, so that not even its first request can be answered
        // early.
        configurations.hold = true;
        control = DNSProxyControl::make(configurations, time.clock());
    }

    // Lets the system answer everything asked until nothing more is asked.
    void answerAll() {
        while (configurations.release()) time.settle();
    }

    testsupport::AppTestTime time;
    platform::LogCapture log;
    FakeSavedConfigurations configurations;
    // Declared last, so this reference is dropped first, while the clock and the configurations it
    // was made with still exist.
    std::shared_ptr<DNSProxyControl> control;
};

// Wishes made during a request leave only the latest to act on, and nothing follows if the
// finished request already met it. Off then on therefore costs two requests in all, while off
// alone costs four: load and enable, then load and remove.
TEST(DNSProxyControlTest, EachWishEndsInAtMostTheRequestsItNeeds) {
    const struct {
        const char* name;
        std::optional<SavedConfiguration> saved;
        std::vector<bool> wishesInFlight;  // after the first set(true), before any answer
        std::vector<std::string> answered;
        std::vector<std::string> logged;
        std::optional<bool> applied;
    } rows[] = {
        {"already on: one load, no save", ourProxy, {}, {"load dnsProxy"}, {}, true},
        {"another provider's: saved as ours", SavedConfiguration{"org.example", "X", true}, {},
         {"load dnsProxy", "enable dnsProxy"}, {"dns proxy on"}, true},
        {"on three times: one request", std::nullopt, {true, true},
         {"load dnsProxy", "enable dnsProxy"}, {"dns proxy on"}, true},
        {"off then on again while on runs: nothing more", std::nullopt, {false, true},
         {"load dnsProxy", "enable dnsProxy"}, {"dns proxy on"}, true},
        {"off while on runs: removed after", std::nullopt, {false},
         {"load dnsProxy", "enable dnsProxy", "load dnsProxy", "remove dnsProxy"}, {"dns proxy on", "dns proxy off"},
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ProxyWorld world;
        if (row.saved) world.configurations.saved[Kind::dnsProxy] = *row.saved;
        bool settled = false;
        world.control->set(true);
        for (const bool wish : row.wishesInFlight) world.control->set(wish);
        // However many wishes were made, only the first load is out. The rest wait for its answer.
        EXPECT_EQ(world.configurations.heldCount(), 1u);
        world.control->settled.push_back([&] { settled = true; });
        world.answerAll();
        EXPECT_EQ(world.configurations.answered, row.answered);
        EXPECT_EQ(world.log.messages(), row.logged);
        EXPECT_EQ(world.control->applied, row.applied);
        EXPECT_FALSE(world.control->busy);
        EXPECT_FALSE(world.control->next);
        EXPECT_TRUE(settled);
    }
}

// While a removal runs, `applied` still says on, so a wish for on looks already met and is not
// queued. The removal then finishes and leaves the proxy off until the wish is made again. Callers
// are thus expected to repeat their wish.
TEST(DNSProxyControlTest, AWishComparesWithWhatIsAppliedNotWithTheRequestInFlight) {
    ProxyWorld world;
    world.configurations.saved[Kind::dnsProxy] = ourProxy;
    world.control->set(true);
    world.answerAll();
    world.control->set(false);
    world.control->set(true);  // applied is on: nothing queued
    EXPECT_FALSE(world.control->next);
    world.answerAll();
    EXPECT_EQ(world.control->applied, false);
    world.control->set(true);  // the next status asks again
    world.answerAll();
    EXPECT_EQ(world.control->applied, true);
    // The five requests are one load that finds the proxy on, a load and removal for off, and a
    // load and save for the repeated on.
    EXPECT_EQ(world.configurations.answered, (std::vector<std::string>{"load dnsProxy", "load dnsProxy", "remove dnsProxy",
                                                                 "load dnsProxy", "enable dnsProxy"}));
}

TEST(DNSProxyControlTest, AFailedSaveWaitsAMinuteBeforeTheNextTry) {
    ProxyWorld world;
    // The error serves one save only: the second try below succeeds without its being taken back.
    world.configurations.saveError[Kind::dnsProxy] = denied;
    world.control->set(true);
    world.answerAll();
    EXPECT_EQ(world.log.messages(), std::vector<std::string>{"dns proxy: save: Access denied"});
    // A failed save must not count as on, or the later wish would look met and never be tried
    // again.
    EXPECT_FALSE(world.control->applied);
    // 59.9 seconds is still within the wait, so the wish asks nothing. The next 0.1 makes exactly
    // 60, which is already enough.
    world.time.advance(59.9);
    world.control->set(true);
    EXPECT_EQ(world.configurations.heldCount(), 0u);
    world.time.advance(0.1);
    world.control->set(true);
    world.answerAll();
    EXPECT_EQ(world.control->applied, true);
    EXPECT_TRUE(world.log.contains("dns proxy on"));
}

// Without a loaded state there is nothing to compare, so no save follows. The wait is the same 60
// seconds as after a failed save, and the log line names the step that failed.
TEST(DNSProxyControlTest, AFailedLoadIsLoggedAndWaitsAMinute) {
    ProxyWorld world;
    world.configurations.loadError[Kind::dnsProxy] = "dns-proxy.json: not a regular file";
    world.control->set(true);
    world.answerAll();
    EXPECT_FALSE(world.control->applied);
    EXPECT_EQ(world.control->retryAt, world.time.clock().now().adding(60));
    EXPECT_EQ(world.log.messages(), std::vector<std::string>{"dns proxy: load: dns-proxy.json: not a regular file"});
}

// Unlike a failed save, a failed removal sets no retry time and records the proxy as off, so a
// repeated wish for off is already met.
TEST(DNSProxyControlTest, AFailedRemovalCountsAsOffAndIsNotRetried) {
    ProxyWorld world;
    world.configurations.saved[Kind::dnsProxy] = ourProxy;
    world.configurations.removeError[Kind::dnsProxy] = denied;
    world.control->set(false);
    world.answerAll();
    EXPECT_EQ(world.control->applied, false);
    EXPECT_FALSE(world.control->retryAt);
    // Well past the one-minute wait, so the zero below cannot be the effect of a pending retry.
    world.time.advance(120);
    world.control->set(false);
    EXPECT_EQ(world.configurations.heldCount(), 0u);
    EXPECT_EQ(world.log.messages(), std::vector<std::string>{"dns proxy off: Access denied"});
}

// A suspension lets the running request finish, then removes the proxy and only then calls back.
// Wishes made meanwhile go into `wanted` and take effect on resuming.
TEST(DNSProxyControlTest, ASuspensionRemovesTheProxyAfterTheRequestInFlightAndThenReportsSettled) {
    ProxyWorld world;
    std::vector<std::string> events;
    world.control->set(true);
    world.control->suspend([&] { events.push_back("settled"); });
    world.control->set(true);  // only recorded
    EXPECT_TRUE(world.control->wanted);
    world.answerAll();
    EXPECT_EQ(events, std::vector<std::string>{"settled"});
    // The first two requests belong to the wish for on, the last two to the suspension. The proxy
    // is saved and then taken away again.
    EXPECT_EQ(world.configurations.answered, (std::vector<std::string>{"load dnsProxy", "enable dnsProxy", "load dnsProxy",
                                                                 "remove dnsProxy"}));
    EXPECT_FALSE(world.configurations.saved.contains(Kind::dnsProxy));

    // Nothing saved: one load, no removal, no world.log line.
    world.log.clear();
    world.configurations.answered.clear();
    world.control->suspend([&] { events.push_back("settled again"); });
    // The callback waits for the load even when nothing turns out to be saved; it does not run
    // inside `suspend` itself.
    EXPECT_EQ(events.size(), 1u);
    world.answerAll();
    EXPECT_EQ(events.back(), "settled again");
    EXPECT_EQ(world.configurations.answered, std::vector<std::string>{"load dnsProxy"});
    EXPECT_TRUE(world.log.messages().empty());

    // Resuming applies the latest wish, on.
    world.control->resume();
    world.answerAll();
    EXPECT_EQ(world.control->applied, true);
}

// Resuming without a suspension asks nothing. After one it loads even though no wish was ever
// made, finds nothing saved and so removes nothing.
TEST(DNSProxyControlTest, ResumeActsOnlyAfterASuspensionAndAsksEvenForOff) {
    ProxyWorld world;
    world.control->resume();
    EXPECT_EQ(world.configurations.heldCount(), 0u);
    world.control->suspend();
    world.answerAll();
    world.configurations.answered.clear();
    world.control->resume();
    world.answerAll();
    EXPECT_EQ(world.configurations.answered, std::vector<std::string>{"load dnsProxy"});
    EXPECT_EQ(world.control->applied, false);
}

// An outside change leads to a new look at the saved state. If its on or off differs from
// `applied`, the change is logged and the proxy is set again.
TEST(DNSProxyControlTest, AChangeMadeOutsideIsPutBack) {
    ProxyWorld world;
    world.control->set(true);
    world.answerAll();
    world.log.clear();
    world.configurations.changeOutside(Kind::dnsProxy, std::nullopt);
    world.answerAll();
    EXPECT_EQ(world.log.messages(), (std::vector<std::string>{"dns proxy changed outside: off", "dns proxy on"}));
    EXPECT_TRUE(world.configurations.saved.contains(Kind::dnsProxy));

    // A change that matches what is applied, and changes while busy or
    // suspended, are not even looked at further.
    world.log.clear();
    // Another provider's enabled proxy still counts as on here, so it is left alone. Only a wish
    // that goes through a load replaces it with ours.
    world.configurations.changeOutside(Kind::dnsProxy, SavedConfiguration{"org.example", "X", true});
    world.answerAll();
    EXPECT_TRUE(world.log.messages().empty());
    world.control->suspend();
    // The suspension's request is still held at this point, so the change falls into a busy time.
    // The single log line below comes from the suspension's removal.
    world.configurations.changeOutside(Kind::dnsProxy, ourProxy);
    world.answerAll();
    EXPECT_EQ(world.log.messages(), std::vector<std::string>{"dns proxy off"});
}

}  // namespace
}  // namespace fenwarden::testing
