/*
 * Checks how stored defaults become IPCheckPreferences, and which sites siteWatchSettings passes
 * on for blocking. Both are plain conversions, compared as whole values.
 */
#include "Fenwarden/ExternalIP/IPCheckPreferences.h"

#include <gtest/gtest.h>

using fenwarden::CountryRule;
using fenwarden::IPCheckPreferences;
using fenwarden::Site;
using fenwarden::SiteWatchSettings;
using platform::DefaultsValue;

TEST(IPCheckPreferencesTest, StoredValuesAndTheirDefaults) {
    struct Row {
        DefaultsValue::Dictionary stored;
        IPCheckPreferences read;
    };
    // A value of the wrong type or an unknown echo falls back to its own default (300, "auto",
    // true) and leaves the others alone. Types are strict: true is no number and 0 is no false.
    // Echo names must match exactly, including case and spaces. Numbers are not limited here, so 0
    // and -5 come through.
    const Row rows[] = {
        {{}, {300, "auto", true}},
        {{{"ipRefresh", 30}, {"echo", "dyn"}, {"ipAlerts", false}}, {30, "dyn", false}},
        {{{"echo", "amazon"}}, {300, "amazon", true}},
        {{{"echo", "Amazon"}}, {300, "auto", true}},
        {{{"echo", " dyn"}}, {300, "auto", true}},
        {{{"echo", 1}}, {300, "auto", true}},
        {{{"ipRefresh", "30"}}, {300, "auto", true}},
        {{{"ipRefresh", true}}, {300, "auto", true}},
        {{{"ipRefresh", 0}}, {0, "auto", true}},
        {{{"ipRefresh", -5}}, {-5, "auto", true}},
        {{{"ipAlerts", 0}}, {300, "auto", true}},
    };
    for (const Row& row : rows) EXPECT_EQ(IPCheckPreferences::read(row.stored), row.read);
}

TEST(IPCheckPreferencesTest, WatchSettingsHoldTheSitesBlockedOnAMismatch) {
    Site bank{platform::UUID::random(), "bank.example"};
    bank.rule = CountryRule{CountryRule::Kind::only, {"NL", "BE"}};
    bank.close = true;
    bank.related = std::vector<std::string>{"login.bank.example"};
    Site shop = bank;
    shop.host = "shop.example";
    shop.rule->kind = CountryRule::Kind::except;
    shop.related.reset();
    // Each rejected site differs from bank in one field, so a failure points at one condition.
    // They keep its host and would show up as a second "bank.example".
    Site open = bank;
    open.close = false;
    Site noCountries = bank;
    noCountries.rule->countries.clear();
    Site anyCountry = bank;
    anyCountry.rule->kind = CountryRule::Kind::any;

    auto settings = fenwarden::siteWatchSettings({open, bank, noCountries, shop, anyCountry}, "auto");
    // The flag is true for "only" and false for "except". The order of the sites is kept, and
    // "auto" becomes no echo at all.
    EXPECT_EQ(settings, (SiteWatchSettings{{{"bank.example", true, {"NL", "BE"}, {"login.bank.example"}},
                                            {"shop.example", false, {"NL", "BE"}, {}}},
                                           std::nullopt}));
    EXPECT_EQ(fenwarden::siteWatchSettings({}, "dyn").echo, "dyn");
}
