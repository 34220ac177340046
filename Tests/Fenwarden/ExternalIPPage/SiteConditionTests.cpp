/*
 * Covers the condition line of a site's row: what it shows for each rule, and how changes of kind,
 * blocking and countries are stored. Display values are computed from the site and the model's
 * flags and addresses, so a test sets those first and asks afterwards. Changes go through the tab
 * by site id and are read back from the model's first site.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fenwarden/ExternalIPPage/ExternalIPTab.h"

namespace fenwarden::testing {
namespace {

using Kind = CountryRule::Kind;

class SiteConditionTest : public ::testing::Test {
protected:
    // Throws when the list is empty. The reference points into the model's list, so it is fetched
    // anew after each change and not kept.
    const Site& stored() const { return model.sites.get().at(0); }

    UIModel model;
    ExternalIPTab tab{model};
};

TEST_F(SiteConditionTest, TheSecondLineOfARow) {
    // Whole conditions are compared, so a field left out of an expected value must have its
    // default. Blocking can be shown as on and yet not be enabled: this happens without countries
    // and when sites can't be watched. The any kind looks just like no rule, even with a country
    // stored.
    const struct {
        const char* name;
        std::optional<CountryRule> rule;
        std::optional<bool> close;
        bool unwatchable;
        SiteCondition condition;
    } cases[] = {
        {"no rule", std::nullopt, std::nullopt, false, {}},
        {"any", CountryRule{Kind::any, {"DE"}}, std::nullopt, false, {}},
        {"only without countries", CountryRule{Kind::only, {}}, true, false,
         {.kind = Kind::only,
          .countriesShown = true,
          .countriesLabel = "Choose…",
          .countriesHelp = "Choose Countries…",
          .blocking = true}},
        {"except two", CountryRule{Kind::except, {"DE", "FR"}}, std::nullopt, false,
         {.kind = Kind::except,
          .countriesShown = true,
          .countriesLabel = "Germany, France",
          .countriesHelp = "Germany, France",
          .blockingEnabled = true}},
        {"unwatchable", CountryRule{Kind::only, {"DE"}}, true, true,
         {.kind = Kind::only,
          .countriesShown = true,
          .countriesLabel = "Germany",
          .countriesHelp = "Germany",
          .blocking = true}},
    };
    for (const auto& [name, rule, close, unwatchable, condition] : cases) {
        model.sitesUnwatchable = unwatchable;
        EXPECT_EQ(tab.siteCondition(Site{.host = "example.com", .rule = rule, .close = close}), condition) << name;
    }
}

TEST_F(SiteConditionTest, TheProviderLineAndTheCopiedAddressComeFromAFoundExit) {
    const Site site{.host = "example.com"};
    EXPECT_EQ(tab.siteCondition(site).provider, std::nullopt);
    EXPECT_EQ(tab.copiedAddress(site), std::nullopt);
    // A found state alone is not enough. With an empty address there is nothing to copy, and
    // without provider or region there is no line, though the country is known.
    model.addresses = {{site.id, AddressState::found({.ip = "", .country = "DE"})}};
    EXPECT_EQ(tab.siteCondition(site).provider, std::nullopt) << "neither provider nor region";
    EXPECT_EQ(tab.copiedAddress(site), std::nullopt) << "no address to copy";
    model.addresses = {
        {site.id, AddressState::found({.ip = "192.0.2.7", .country = "DE", .org = "Example Net", .region = "Bavaria"})}};
    // Provider and region are joined by a middle dot.
    EXPECT_EQ(tab.siteCondition(site).provider, "Example Net \u00B7 Bavaria");
    EXPECT_EQ(tab.copiedAddress(site), "192.0.2.7");
}

TEST_F(SiteConditionTest, AnyCountryEndsBlockingAndKeepsTheCountries) {
    model.sites = {Site{.host = "example.com", .rule = CountryRule{Kind::only, {"DE"}}, .close = true}};
    const platform::UUID id = stored().id;
    tab.setKind(Kind::any, id);
    EXPECT_EQ(stored().rule, (CountryRule{Kind::any, {"DE"}}));
    EXPECT_EQ(stored().close, std::nullopt);
    EXPECT_FALSE(tab.siteCondition(stored()).countriesShown);
    // Going back to a real condition brings Germany back, since the list was kept, but blocking
    // stays off until it is turned on again.
    tab.setKind(Kind::only, id);
    EXPECT_EQ(tab.siteCondition(stored()).countriesLabel, "Germany");
    EXPECT_FALSE(tab.siteCondition(stored()).blocking);
}

// Off is stored as no value, never as false, so a site has one form for it; a stored false is
// cleaned up too. Turning it on looks at the kind and not at the countries, so except with an
// empty list is accepted. A row that still shows an old condition can't switch blocking on for any
// or for no rule.
TEST_F(SiteConditionTest, BlockingIsStoredOnlyAsTrueAndOnlyWithACondition) {
    const struct {
        const char* name;
        std::optional<CountryRule> rule;
        std::optional<bool> before;
        bool on;
        std::optional<bool> after;
    } cases[] = {
        {"on for only", CountryRule{Kind::only, {"DE"}}, std::nullopt, true, true},
        {"on for except without countries", CountryRule{Kind::except, {}}, std::nullopt, true, true},
        {"a stale row on any", CountryRule{Kind::any, {"DE"}}, std::nullopt, true, std::nullopt},
        {"a stale row without rule", std::nullopt, std::nullopt, true, std::nullopt},
        {"off", CountryRule{Kind::only, {"DE"}}, true, false, std::nullopt},
        {"off from a stored false", CountryRule{Kind::only, {"DE"}}, false, false, std::nullopt},
    };
    for (const auto& [name, rule, before, on, after] : cases) {
        model.sites = {Site{.host = "example.com", .rule = rule, .close = before}};
        tab.setBlocking(on, stored().id);
        EXPECT_EQ(stored().close, after) << name;
    }
}

TEST_F(SiteConditionTest, AGoneSiteIsLeftAlone) {
    model.sites = {Site{.host = "example.com", .rule = CountryRule{Kind::only, {"DE"}}}};
    const std::vector<Site> before = model.sites.get();
    int writes = 0;
    // With duplicates let through, even writing an equal list would be counted, so 0 means that
    // nothing was assigned at all. Comparing the lists alone would miss such a write.
    const auto watch = model.sites.observe([&](const auto&) { ++writes; }, {.removeDuplicates = false});
    const platform::UUID gone = platform::UUID::random();
    tab.setKind(Kind::except, gone);
    tab.setBlocking(true, gone);
    tab.setCountries({"FR"}, gone);
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(model.sites.get(), before);
}

}  // namespace
}  // namespace fenwarden::testing
