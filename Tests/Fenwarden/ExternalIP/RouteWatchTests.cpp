/*
 * Checks how RouteWatch turns single readings into a judgement on a site. Readings go in through
 * record() with explicit times, and the tests then look at the stored state and at mismatch(). A
 * country counts at once, while a failure must last 30 seconds. Countries that come back in turn
 * form a rotation, which is judged as a whole against the site's rule.
 */
#include "Fenwarden/ExternalIP/RouteWatch.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using fenwarden::CountryRule;
using fenwarden::RouteWatch;
using Mismatch = fenwarden::RouteWatch::Mismatch;
using Reading = fenwarden::RouteWatch::Reading;
using Strings = std::vector<std::string>;

namespace {

const platform::Date t{800000000};

platform::UUID site(uint8_t number) {
    platform::UUID::Bytes bytes{};
    bytes[15] = number;
    return platform::UUID(bytes);
}

const platform::UUID bank = site(1);

class RouteWatchTest : public testing::Test {
protected:
    // Times are seconds after t and have to be given in rising order within a test.
    void fail(double at) { watch.record(bank, Reading::failed(), t.adding(at)); }
    void see(const char* country, double at) { watch.record(bank, Reading::inCountry(country), t.adding(at)); }
    // at() throws if nothing was recorded for the bank yet, so call fail() or see() first.
    const RouteWatch::State& state() { return watch.states.at(bank); }
    Mismatch::Kind judged() { return watch.mismatch(bank).kind; }

    RouteWatch watch;
};

}  // namespace

TEST_F(RouteWatchTest, AFailureIsBelievedAfterThirtySeconds) {
    fail(0);
    EXPECT_EQ(state().failingSince, t);
    EXPECT_EQ(state().confirmed, std::nullopt);
    EXPECT_EQ(judged(), Mismatch::Kind::none);

    fail(29.9);
    EXPECT_EQ(state().failingSince, t);
    EXPECT_EQ(state().confirmed, std::nullopt);

    // The limit itself counts: 29.9 seconds are too few, 30 are enough. Once the failure is
    // confirmed, the start of the run is cleared.
    fail(30);
    EXPECT_EQ(state().failingSince, std::nullopt);
    EXPECT_EQ(state().confirmed, Reading::failed());
    EXPECT_EQ(judged(), Mismatch::Kind::failed);

    // A believed failure starts no new run.
    fail(100);
    EXPECT_EQ(state().failingSince, std::nullopt);
    EXPECT_EQ(judged(), Mismatch::Kind::failed);

    // One reading with a country replaces a confirmed failure without any wait. The bank has no
    // rule here, so no country can be a mismatch.
    see("DE", 110);
    EXPECT_EQ(state().confirmed, Reading::inCountry("DE"));
    EXPECT_EQ(judged(), Mismatch::Kind::none);
}

TEST_F(RouteWatchTest, ACountryOrANetworkChangeEndsARunOfFailures) {
    fail(0);
    see("DE", 10);
    EXPECT_EQ(state().failingSince, std::nullopt);
    EXPECT_EQ(state().confirmed, Reading::inCountry("DE"));
    fail(20);
    // Only 25 seconds after the failure at 20, so Germany stays the confirmed reading.
    fail(45);
    EXPECT_EQ(state().confirmed, Reading::inCountry("DE"));
    EXPECT_EQ(state().failingSince, t.adding(20));

    // A reset ends the run of failures and empties the trail but keeps the confirmed country, so
    // the site still has a known state.
    watch.reset();
    EXPECT_EQ(state().failingSince, std::nullopt);
    EXPECT_TRUE(state().trail.seen.empty());
    EXPECT_EQ(state().confirmed, Reading::inCountry("DE"));
    // Counted from the failure at 20 this would be 30 seconds and enough to confirm. After the
    // reset the run starts here, so 79 is still too early and 80 confirms.
    fail(50);
    fail(79);
    EXPECT_EQ(state().confirmed, Reading::inCountry("DE"));
    fail(80);
    EXPECT_EQ(state().confirmed, Reading::failed());
}

TEST_F(RouteWatchTest, RotationsAndRules) {
    using Kind = CountryRule::Kind;
    struct Case {
        const char* label;
        Strings readings;
        std::optional<CountryRule> rule;
        std::optional<Strings> rotation;
        Mismatch mismatch;
    };
    const CountryRule onlyDE{Kind::only, {"DE"}};
    const CountryRule onlyDENL{Kind::only, {"DE", "NL"}};
    const CountryRule exceptNL{Kind::except, {"NL"}};
    // A country must come back to make a rotation: DE, NL, DE does, DE, DE, NL does not. Its codes
    // stand in the order first seen, and one code outside the rule is enough to report all of
    // them. Without a rotation only the newest country is judged. A rule of kind "any", a rule
    // without countries and an empty code give no mismatch.
    const std::vector<Case> cases = {
        {"rotation outside", {"DE", "NL", "DE"}, onlyDE, Strings{"DE", "NL"}, Mismatch::outside("DE,NL", onlyDE)},
        {"rotation inside", {"DE", "NL", "DE"}, onlyDENL, Strings{"DE", "NL"}, {}},
        {"rotation excepted", {"NL", "DE", "NL"}, exceptNL, Strings{"NL", "DE"}, Mismatch::outside("NL,DE", exceptNL)},
        {"rotation without rule", {"DE", "NL", "DE"}, std::nullopt, Strings{"DE", "NL"}, {}},
        {"a move is no rotation", {"DE", "DE", "NL"}, onlyDE, std::nullopt, Mismatch::outside("NL", onlyDE)},
        {"settled", {"NL", "DE"}, onlyDE, std::nullopt, {}},
        {"any country", {"US"}, CountryRule{Kind::any, {"DE"}}, std::nullopt, {}},
        {"empty list", {"US"}, CountryRule{Kind::only, {}}, std::nullopt, {}},
        {"empty code", {""}, onlyDE, std::nullopt, {}},
    };
    for (const auto& [label, readings, rule, rotation, mismatch] : cases) {
        SCOPED_TRACE(label);
        // Hides the fixture's watch on purpose, so that each row starts without rules or readings.
        RouteWatch watch;
        if (rule) watch.rules[bank] = *rule;
        for (size_t index = 0; index < readings.size(); ++index) {
            // Three readings a minute apart span 120 seconds, well within the trail's half hour.
            watch.record(bank, Reading::inCountry(readings[index]), t.adding(60.0 * double(index)));
        }
        EXPECT_EQ(watch.states.at(bank).rotation, rotation);
        EXPECT_EQ(watch.mismatch(bank), mismatch);
    }
}

TEST_F(RouteWatchTest, ARotationOutlastsLaterFailuresAndGoesWithTheNextCountry) {
    watch.rules[bank] = CountryRule{CountryRule::Kind::only, {"DE"}};
    see("DE", 0);
    see("NL", 60);
    see("DE", 120);
    fail(130);
    // The run is only 10 seconds old and confirms nothing, so the rotation found at 120 is still
    // what gets judged.
    fail(140);
    EXPECT_EQ(watch.mismatch(bank), Mismatch::outside("DE,NL", watch.rules[bank]));
    // Past the trail's half hour, only the newest country is left.
    see("DE", 120 + 1800);
    EXPECT_EQ(state().rotation, std::nullopt);
    EXPECT_EQ(judged(), Mismatch::Kind::none);
}

TEST_F(RouteWatchTest, AllFailed) {
    const platform::UUID second = site(2);
    const platform::UUID unseen = site(3);
    const platform::UUID inGermany = site(4);
    // The second failure 30 seconds later confirms it for both sites; the unseen site gets no
    // reading at all.
    for (const auto& id : {bank, second}) {
        watch.record(id, Reading::failed(), t);
        watch.record(id, Reading::failed(), t.adding(30));
    }
    watch.record(inGermany, Reading::inCountry("DE"), t);

    struct Case {
        const char* label;
        std::vector<platform::UUID> sites;
        bool online;
        std::optional<bool> answer;
    };
    // The answer has three states. Without sites there is none, online or not. With sites, being
    // offline gives false even if they had failed. Online it is true only when at least two sites
    // are given and each has a confirmed failure; otherwise there is no answer.
    const std::vector<Case> cases = {
        {"no sites", {}, true, std::nullopt},
        {"no sites offline", {}, false, std::nullopt},
        {"offline", {bank, inGermany}, false, false},
        {"one site offline", {bank}, false, false},
        {"one failed site", {bank}, true, std::nullopt},
        {"two failed", {bank, second}, true, true},
        {"one without state", {bank, unseen}, true, std::nullopt},
        {"one with a country", {bank, second, inGermany}, true, std::nullopt},
    };
    for (const auto& [label, sites, online, answer] : cases) {
        EXPECT_EQ(watch.allFailed(sites, online), answer) << label;
    }
}
