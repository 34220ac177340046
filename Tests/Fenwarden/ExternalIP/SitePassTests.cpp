/*
 * Runs whole passes over the watched sites with scripted network answers and checks what ends up
 * in the model. A pass picks a way for each site, measures it by a direct probe or through the
 * daemon, locates the address, feeds the route watch and publishes the results together. The
 * fixture's callbacks record what the pass asked for, so the tests can also check the traffic it
 * caused. Each test sets sites, answers and rules first, then calls checkAll() and waits for the
 * pass to end.
 */
#include "Fenwarden/ExternalIP/SitePass.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "Fenwarden/ControlClient/ConnectedFixture.h"
#include "Fenwarden/ExternalIP/DaemonAddress.h"

using fenwarden::AddressState;
using fenwarden::IPInfo;
using fenwarden::RouteWatch;
using fenwarden::Site;
using fenwarden::SitePass;
using fenwarden::WayRules;
using Outcome = fenwarden::SiteProbe::Outcome;

namespace {

// The number becomes the last byte of the UUID, so sites with different numbers have different ids
// and the ids are the same on every run.
Site site(uint8_t number, const char* host) {
    platform::UUID::Bytes bytes{};
    bytes[15] = number;
    return Site{platform::UUID(bytes), host};
}

// Builds the expected state. The countries list is left unset unless a test expects several
// countries for one site.
AddressState foundIn(const char* ip, const char* country,
                     std::optional<std::vector<std::string>> countries = std::nullopt) {
    IPInfo info;
    info.ip = ip;
    info.country = country;
    info.countries = std::move(countries);
    return AddressState::found(info);
}

// Scripted echo answers by host, given on the worker threads; no trace pages;
// the daemon's measurement from a fake daemon when asked for.
class SitePassTest : public testing::Test {
protected:
    SitePassTest() {
        fenwarden::SiteProbes probes;
        // Answers at once with no address, so a result can only come from the echo probe or the
        // daemon.
        probes.trace = [](const std::string&, fenwarden::AddressAnswer done) { done(std::nullopt); };
        probes.probe = [this](const std::string& host, std::vector<fenwarden::Echo>, bool, platform::CancelToken,
                              std::function<void(Outcome)> done) {
            // Counted on a worker thread while the test thread may read it, hence the atomic.
            ++probes_;
            Outcome outcome;
            {
                // The lock covers just the lookup. It is released before done() runs, so code
                // called from there can't block on it.
                std::lock_guard guard(lock);
                // A host without a scripted answer keeps the default outcome, which the pass ends
                // up showing as failed.
                if (answers.contains(host)) outcome = Outcome::echo(answers[host]);
            }
            done(outcome);
        };
        probes.byFilter = [this](const std::string& host, const std::string& echo, fenwarden::AddressAnswer done) {
            // Without viaDaemon this way gives no address; with it, the question goes through the
            // real client code to the fake daemon.
            if (!viaDaemon) return done(std::nullopt);
            fenwarden::askDaemonAddress(*world.controller, host, echo, std::move(done));
        };
        probes.locate = [](const std::string& address) {
            IPInfo info;
            // The made-up geography of these tests: addresses starting with "198." are in DE, all
            // others in NL.
            info.country = address.starts_with("198.") ? "DE" : "NL";
            return info;
        };
        pass = std::make_unique<SitePass>(SitePass::Collaborators{
            .model = model,
            .watch = watch,
            .probes = probes,
            .wayRules = [this] { return rules; },
            .exitLookup = [](bool, fenwarden::AddressAnswer done) { done(std::nullopt); },
            .closedHosts =
                [this](platform::Date since, std::function<void(std::set<std::string>)> done) {
                    // Keeps the start time of each query, so tests can tell both how often and for
                    // which period the block log was read.
                    askedSince.push_back(since);
                    done(blocked);
                },
            .loadIcon = [this](const std::string& host) { icons.push_back(host); },
            .updateProblems = [this] { ++problemUpdates; },
        });
    }

    void answer(const Site& answering, const char* address) {
        std::lock_guard guard(lock);
        answers[answering.host] = address;
    }
    // Returns false if the pass is still running when the wait gives up, so callers assert on it
    // before reading results.
    bool passEnds() {
        return time.settleUntil([&] { return !pass->running(); });
    }
    // Throws when the site has no entry at all, so a missing state fails the test instead of
    // reading as an empty one.
    const AddressState& shown(const Site& shownSite) { return model.addresses.get().at(shownSite.id); }

    fenwarden::testing::ConnectedWorld world;
    // A reference into world, which therefore has to be declared before it.
    testsupport::AppTestTime& time = world.time;
    bool viaDaemon = false;
    fenwarden::UIModel model;
    RouteWatch watch;
    // Unset means no way rules apply, and the sites are then probed directly.
    std::optional<WayRules> rules;
    std::set<std::string> blocked;
    std::vector<platform::Date> askedSince;
    std::vector<std::string> icons;
    int problemUpdates = 0;
    std::atomic<int> probes_{0};
    std::mutex lock;
    std::map<std::string, std::string> answers;
    // Declared after the model, the watch and the recorded values its callbacks use. Members are
    // destroyed in reverse order, so the pass goes before them.
    std::unique_ptr<SitePass> pass;

    Site bank = site(1, "bank.example");
    Site shop = site(2, "shop.example");
};

}  // namespace

TEST_F(SitePassTest, RequestsDuringAPassGiveExactlyOneMore) {
    model.sites = {bank};
    pass->checkAll();
    pass->checkAll();
    pass->checkAll();
    EXPECT_TRUE(pass->running());
    // The first call starts a pass; the two made while it runs merge into a single further one.
    // That makes two updates, and with one site, two probes.
    ASSERT_TRUE(time.settleUntil([&] { return problemUpdates == 2 && !pass->running(); }));
    // Gives a wrongly queued third pass the chance to run before the counts are checked.
    time.settle();
    EXPECT_EQ(problemUpdates, 2);
    EXPECT_EQ(probes_, 2);

    // With no sites a pass still ends and updates the problems.
    model.sites = {};
    pass->checkAll();
    ASSERT_TRUE(passEnds());
    EXPECT_EQ(problemUpdates, 3);
}

TEST_F(SitePassTest, PlaceholdersFirstThenAllResultsAtOnce) {
    model.sites = {bank, shop};
    // The bank has an earlier result and the shop has none, so only the shop needs a placeholder.
    model.addresses = {{bank.id, foundIn("198.51.100.7", "DE")}};
    answer(bank, "198.51.100.8");
    answer(shop, "203.0.113.9");
    int publishes = 0;
    // Skipping the current value leaves only the publishes caused by the pass in the count.
    auto watching = model.addresses.observe([&](const auto&) { ++publishes; }, {.skipCurrent = true});

    pass->checkAll();
    EXPECT_EQ(shown(bank), foundIn("198.51.100.7", "DE")) << "an earlier result stays while the pass runs";
    EXPECT_EQ(shown(shop), AddressState::checking());
    ASSERT_TRUE(passEnds());
    EXPECT_EQ(shown(bank), foundIn("198.51.100.8", "DE"));
    EXPECT_EQ(shown(shop), foundIn("203.0.113.9", "NL"));
    EXPECT_EQ(publishes, 2) << "placeholders, then every result together";
    // The bank went from .7 to .8, so it is probed again to confirm: two probes, plus one for the
    // shop, which had no earlier address to differ from.
    EXPECT_EQ(probes_, 3) << "the changed address of the bank measured twice";
    EXPECT_TRUE(askedSince.empty()) << "the block log is read only when a site failed";
    // The order in which icons are requested is not part of what is tested.
    std::sort(icons.begin(), icons.end());
    EXPECT_EQ(icons, (std::vector<std::string>{"bank.example", "shop.example"}));
}

TEST_F(SitePassTest, FailedSitesTheFilterBlockedAreClosed) {
    Site other = site(3, "host.example");
    Site lookalike = site(4, "xhost.example");
    model.sites = {bank, other, lookalike};
    blocked = {"www.bank.example", "host.example.org", "ost.example"};
    platform::Date start = platform::now();
    pass->checkAll();
    ASSERT_TRUE(passEnds());
    // Three sites failed, yet the log is asked once, from the start of the pass.
    EXPECT_EQ(askedSince, std::vector<platform::Date>{start});
    EXPECT_EQ(shown(bank), AddressState::closed());
    EXPECT_EQ(shown(other), AddressState::failed());
    EXPECT_EQ(shown(lookalike), AddressState::failed());
    EXPECT_FALSE(watch.states.contains(bank.id)) << "closed clears the reading state";
    EXPECT_TRUE(watch.states.at(other.id).failingSince);
}

TEST_F(SitePassTest, UnavailableClearsTheWatchAndRotationsShowAtOnce) {
    model.sites = {bank, shop};
    platform::Date now = platform::now();
    // Gives the shop a reading state, so that its absence after the pass shows it was cleared.
    watch.record(shop.id, RouteWatch::Reading::failed(), now);
    watch.record(bank.id, RouteWatch::Reading::inCountry("DE"), now);
    // Two countries in a row for the bank: the pass must add its own reading to this history, not
    // replace it.
    watch.record(bank.id, RouteWatch::Reading::inCountry("NL"), now);
    answer(bank, "198.51.100.8");
    answer(shop, "203.0.113.9");
    // Secure connection down, block-list mode: the listed shop may not go directly.
    rules = WayRules{fenwarden::Policy(fenwarden::Policy::Mode::enforce, fenwarden::Policy::ListMode::blocklist, {},
                                       fenwarden::SharedSiteList(fenwarden::SiteList("shop.example")), {}, {}, true,
                                       true, false, {}),
                     false, false};
    pass->checkAll();
    ASSERT_TRUE(passEnds());
    EXPECT_EQ(shown(shop), AddressState::unavailable());
    EXPECT_FALSE(watch.states.contains(shop.id));
    EXPECT_EQ(probes_, 1) << "an unavailable site causes no traffic";
    // The new address is in DE, but the earlier NL reading still counts, so both countries are
    // shown after a single measurement.
    EXPECT_EQ(shown(bank), foundIn("198.51.100.8", "DE", std::vector<std::string>{"DE", "NL"}));
}

TEST_F(SitePassTest, SilentDaemon) {
    using fenwarden::Policy;
    model.sites = {bank};
    viaDaemon = true;
    // Secure connection down, allow-list mode: the listed bank is measured by the daemon.
    rules = WayRules{Policy(Policy::Mode::enforce, Policy::ListMode::allowlist,
                            fenwarden::SharedSiteList(fenwarden::SiteList("bank.example")), {}, {}, {}, true, true,
                            false, {}),
                     false, false};
    // Guards the set-up: on any other way the daemon would not be asked and the rest would test
    // nothing.
    ASSERT_EQ(rules->way("bank.example"), WayRules::Way::byFilter);
    world.daemon.setAnswering(false);
    pass->checkAll();
    // The question has to have reached the daemon before the clock moves, or the waiting time
    // would not have begun.
    ASSERT_TRUE(world.callsArrive(1));
    // Stops half a second short of the limit, where the pass must still wait; the next half second
    // reaches it exactly.
    time.advance(fenwarden::daemonAnswerTime - 0.5);
    EXPECT_TRUE(pass->running());
    EXPECT_EQ(shown(bank), AddressState::checking());
    time.advance(0.5);
    ASSERT_TRUE(passEnds());
    EXPECT_EQ(shown(bank), AddressState::failed());

    // The next trigger runs; a lost connection fails the site at once.
    pass->checkAll();
    ASSERT_TRUE(world.callsArrive(2));
    world.daemon.dropConnections();
    // No time is advanced here, so the failure comes from the dropped connection and not from the
    // time limit.
    ASSERT_TRUE(passEnds());
    EXPECT_EQ(shown(bank), AddressState::failed());
    // Sites measured by the daemon must cause no direct probe, even after the daemon failed.
    EXPECT_EQ(probes_, 0);
}
