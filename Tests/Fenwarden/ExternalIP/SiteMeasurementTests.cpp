/*
 * Checks how one site's external address is measured from the site's own trace, a probe, the
 * tunnel's exit or the filter's answer. SiteProbes holds these sources as functions, which the
 * fixture replaces with scripted ones that record each call. Most answers come inside the call
 * itself, so measure() can return a plain value; tests about timing hold the callbacks and release
 * them later. A TunnelExit is shared by the sites of one pass and remembers the address it
 * learned.
 */
#include "Fenwarden/ExternalIP/SiteMeasurement.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using fenwarden::AddressAnswer;
using fenwarden::AddressState;
using fenwarden::IPInfo;
using fenwarden::Site;
using fenwarden::SiteProbes;
using fenwarden::TunnelExit;
using fenwarden::WayRules;
using Outcome = fenwarden::SiteProbe::Outcome;
using Way = fenwarden::WayRules::Way;

namespace {

// Answers as scripted, at once or when the test releases the held answers.
class SiteCheckTest : public testing::Test {
protected:
    SiteCheckTest() {
        probes.trace = [this](const std::string& host, AddressAnswer done) {
            traced.push_back(host);
            // A host without a scripted trace answers nullopt, which leaves the result to the
            // probe.
            done(traces.contains(host) ? std::optional<std::string>(traces[host]) : std::nullopt);
        };
        probes.probe = [this](const std::string& host, std::vector<fenwarden::Echo> echoes, bool throughTunnel,
                              platform::CancelToken cancel, std::function<void(Outcome)> done) {
            probed.push_back({host, throughTunnel});
            echoCounts.push_back(echoes.size());
            cancels.push_back(cancel);
            // Recorded above but not answered: the test calls the stored callback when it wants
            // the outcome to arrive.
            if (holdProbes) return heldProbes.push_back(std::move(done));
            Outcome outcome = outcomes.contains(host) ? outcomes[host].front() : Outcome::noAnswer();
            // Drops the used outcome while others follow, so the last one repeats for later
            // probes. This happens before done(), since the callback may start the next
            // measurement, which must find the next outcome.
            if (outcomes.contains(host) && outcomes[host].size() > 1) outcomes[host].erase(outcomes[host].begin());
            done(outcome);
        };
        probes.byFilter = [this](const std::string& host, const std::string& echo, AddressAnswer done) {
            askedFilter.push_back(host + " " + echo);
            done(filterAnswer);
        };
        probes.locate = [](const std::string& address) {
            // "ignored" and the values after the region are there to be left out: found() expects
            // the measured address and sets byServer itself. Other addresses have no known
            // location.
            return address == "203.0.113.9" ? IPInfo{"ignored", "NL", "Tunnel Net", "Noord-Holland", false, {{"X"}}}
                                            : IPInfo{};
        };
    }

    AddressState measure(const std::string& host, Way way, const std::shared_ptr<TunnelExit>& exit) {
        std::optional<AddressState> result;
        // The callback writes to a local variable, so this helper is only for answers that arrive
        // before measureSite returns. With held probes, call measureSite directly.
        fenwarden::measureSite(probes, host, way, "auto", exit, [&](AddressState state) { result = state; });
        EXPECT_TRUE(result) << "answered at once by the scripted probes";
        // If no answer came, "checking" makes the caller's comparison fail without reading an
        // empty optional.
        return result.value_or(AddressState::checking());
    }

    std::shared_ptr<TunnelExit> exitLookingUp(std::optional<std::string> answer) {
        return std::make_shared<TunnelExit>([this, answer](bool throughTunnel, AddressAnswer done) {
            // Records whether the lookup was to stay in the tunnel; an empty list shows that the
            // exit was never looked up.
            lookups.push_back(throughTunnel);
            done(answer);
        });
    }

    static AddressState found(std::string ip, std::string country = "", std::optional<bool> byServer = {}) {
        IPInfo info;
        info.ip = std::move(ip);
        info.country = std::move(country);
        if (!info.country.empty()) {
            info.org = "Tunnel Net";
            info.region = "Noord-Holland";
        }
        info.byServer = byServer;
        return AddressState::found(info);
    }

    SiteProbes probes;
    std::map<std::string, std::string> traces;
    std::map<std::string, std::vector<Outcome>> outcomes;
    std::optional<std::string> filterAnswer;
    std::vector<std::string> traced;
    std::vector<std::pair<std::string, bool>> probed;
    std::vector<size_t> echoCounts;
    std::vector<std::string> askedFilter;
    std::vector<bool> lookups;
    // The probe's cancel of each measurement.
    std::vector<platform::CancelToken> cancels;
    // Set: the probe answers only when the test releases the held answers.
    bool holdProbes = false;
    std::vector<std::function<void(Outcome)>> heldProbes;
};

}  // namespace

TEST_F(SiteCheckTest, TheSitesOwnTraceWins) {
    traces["bank.example"] = "203.0.113.9";
    auto exit = exitLookingUp(std::nullopt);
    // With the probe held, only the trace can produce the answer checked next.
    holdProbes = true;
    std::vector<AddressState> answers;
    fenwarden::measureSite(probes, "bank.example", Way::usual, "auto", exit,
                           [&](AddressState state) { answers.push_back(state); });
    EXPECT_EQ(answers, std::vector<AddressState>{found("203.0.113.9", "NL")})
        << "the answer is known without the probe's";
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_TRUE(cancels[0].isCancelled()) << "the probe started beside the trace is cancelled";
    // The probe answers after its cancellation, with another address. The callback must not run a
    // second time.
    heldProbes.at(0)(Outcome::echo("198.51.100.1"));
    EXPECT_EQ(answers.size(), 1u) << "a late outcome goes nowhere";
    holdProbes = false;

    // Without a trace the probe's outcome counts.
    EXPECT_EQ(measure("shop.example", Way::usual, exit), AddressState::failed());
    // locate() knows nothing about this address, so the result has no country but still counts as
    // found.
    outcomes["shop.example"] = {Outcome::echo("198.51.100.1")};
    EXPECT_EQ(measure("shop.example", Way::usual, exit), found("198.51.100.1"));
    EXPECT_TRUE(lookups.empty());
}

TEST_F(SiteCheckTest, ASiteTraceTeachesTheExitThatRewrittenSitesUse) {
    auto exit = exitLookingUp("192.0.2.200");
    outcomes["diverted.example"] = {Outcome::siteTrace("203.0.113.9")};
    // A rewritten outcome carries no address, so the site is given the exit's address, marked as
    // determined by the server.
    outcomes["rewritten.example"] = {Outcome::rewritten()};
    EXPECT_EQ(measure("diverted.example", Way::usual, exit), found("203.0.113.9", "NL"));
    EXPECT_EQ(measure("rewritten.example", Way::usual, exit), found("203.0.113.9", "NL", true));
    EXPECT_TRUE(lookups.empty()) << "no lookup once a trace told the exit";

    // A fresh pass with nothing known looks once; no exit at all fails.
    EXPECT_EQ(measure("rewritten.example", Way::throughTunnel, exitLookingUp(std::nullopt)), AddressState::failed());
    EXPECT_EQ(lookups, std::vector<bool>{true}) << "the lookup of a tunnel-held measurement keeps to the tunnel";
    EXPECT_EQ(probed.back(), (std::pair<std::string, bool>{"rewritten.example", true}));
}

TEST_F(SiteCheckTest, EightRewrittenSitesShareOneLookup) {
    std::vector<AddressAnswer> held;
    // Keeps the lookup open, so all eight sites are waiting before the address is known.
    auto exit = std::make_shared<TunnelExit>([&](bool, AddressAnswer done) { held.push_back(std::move(done)); });
    std::vector<AddressState> results;
    for (int i = 0; i < 8; ++i) {
        std::string host = "site" + std::to_string(i) + ".example";
        outcomes[host] = {Outcome::rewritten()};
        fenwarden::measureSite(probes, host, Way::usual, "dyn", exit,
                               [&](AddressState state) { results.push_back(state); });
    }
    ASSERT_EQ(held.size(), 1u);
    EXPECT_TRUE(results.empty());
    // One answer must reach all eight waiting callbacks.
    held.front()("203.0.113.9");
    ASSERT_EQ(results.size(), 8u);
    for (const auto& result : results) EXPECT_EQ(result, found("203.0.113.9", "NL", true));
    EXPECT_EQ(echoCounts.front(), 1u) << "a chosen service is the only one asked";

    std::optional<std::string> late;
    exit->exit(false, [&](std::optional<std::string> address) { late = address; });
    EXPECT_EQ(late, "203.0.113.9") << "a later asker gets the same answer without a new lookup";
}

TEST_F(SiteCheckTest, TheDaemonsAnswerGivesOnlyTheAddress) {
    auto exit = exitLookingUp(std::nullopt);
    filterAnswer = "203.0.113.9";
    // The filter supplies only the address; country, provider and region still come from locate(),
    // and byServer stays unset.
    EXPECT_EQ(measure("bank.example", Way::byFilter, exit), found("203.0.113.9", "NL"));
    EXPECT_EQ(askedFilter, std::vector<std::string>{"bank.example auto"});
    filterAnswer.reset();
    EXPECT_EQ(measure("bank.example", Way::byFilter, exit), AddressState::failed());
    EXPECT_EQ(measure("bank.example", Way::unavailable, exit), AddressState::unavailable());
    // Covers all three measurements above, as both lists collect calls for the whole test.
    EXPECT_TRUE(probed.empty() && traced.empty()) << "neither path uses the application's own probe";
}

TEST_F(SiteCheckTest, AChangedAddressIsMeasuredTwice) {
    Site site{platform::UUID::random(), "bank.example"};
    auto exit = exitLookingUp(std::nullopt);
    auto check = [&](std::optional<std::string> previous) {
        std::optional<std::pair<platform::UUID, AddressState>> result;
        fenwarden::checkSite(probes, site, std::nullopt, "auto", exit, previous, [&](auto pair) { result = pair; });
        EXPECT_TRUE(result && result->first == site.id);
        return result ? result->second : AddressState::checking();
    };
    outcomes["bank.example"] = {Outcome::echo("198.51.100.1"), Outcome::noAnswer()};
    EXPECT_EQ(check("198.51.100.7"), AddressState::failed()) << "the second measurement is the answer";
    EXPECT_EQ(probed.size(), 2u);

    // A single outcome is never dropped, so both checks below get the same address. Each adds one
    // probe to the earlier two, which makes four.
    outcomes["bank.example"] = {Outcome::echo("198.51.100.1")};
    EXPECT_EQ(check("198.51.100.1"), found("198.51.100.1"));
    EXPECT_EQ(check(std::nullopt), found("198.51.100.1"));
    EXPECT_EQ(probed.size(), 4u) << "an unchanged or first address is measured once";
}
