/*
 * Tests the country list behind the picker and the picker's effect on a site's rule. Region codes
 * are filtered down to countries, named in a language and sorted by that language's collation;
 * searches narrow the result. Ticking goes through the tab and writes straight to the rule stored
 * in the model, where codes the picker doesn't offer have to survive.
 */
#include "Fenwarden/ExternalIPPage/CountryPicker.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/uversion.h>

#include "Fenwarden/Core/CountryNames.h"
#include "Fenwarden/ExternalIPPage/ExternalIPTab.h"
#include "Platform/Text/Collation.h"
#include "Platform/Text/Locales.h"

namespace fenwarden::testing {
namespace {

using Codes = std::vector<std::string>;

// Reduces countries to their codes, so expectations don't depend on the wording of names.
Codes codesOf(const std::vector<Country>& countries) {
    Codes codes;
    for (const auto& country : countries) codes.push_back(country.code);
    return codes;
}

TEST(CountryPickerTest, AllCountriesAreTwoLetterCountriesInTheLanguagesOrder) {
    const auto& countries = allCountries();
    // Comparing addresses shows that later calls return the same list instead of building it
    // again.
    EXPECT_EQ(&countries, &allCountries()) << "made once";
    // Two-letter codes that pass the shape check but stand for no country, such as EU, UN and the
    // unknown region ZZ.
    const std::set<std::string> dropped{"AC", "CP", "CQ", "DG", "EA", "EU", "EZ",
                                        "IC", "QO", "TA", "UN", "XA", "XB", "ZZ"};
    for (const auto& [code, name] : countries) {
        EXPECT_TRUE(code.size() == 2 && std::isupper(code[0]) && std::isupper(code[1])) << code;
        EXPECT_FALSE(dropped.contains(code)) << code;
        EXPECT_EQ(name, countryName(code, "en"));
    }
    const platform::text::Collation collation("en");
    for (size_t i = 1; i < countries.size(); ++i) {
        // Asks that no name sorts before its predecessor, which also allows two names that collate
        // as equal.
        EXPECT_FALSE(collation.less(countries[i].name, countries[i - 1].name))
            << countries[i - 1].name << " before " << countries[i].name;
    }
    const Codes codes = codesOf(countries);
    for (const char* listed : {"DE", "FR", "JP", "US", "XK"}) {
        EXPECT_NE(std::find(codes.begin(), codes.end(), listed), codes.end()) << listed;
    }
#if U_ICU_VERSION_MAJOR_NUM == 72
    // The number depends on the region data of the ICU release, so it is checked for one major
    // version only.
    EXPECT_EQ(countries.size(), 250u);
#endif
}

TEST(CountryPickerTest, TheSortKeepsTheOrderOfEqualNames) {
    // "419" and "C1" aren't two letters and EU is no country, so four codes remain. BB, AA and CC
    // share the name "Alpha"; sorting ties by code would put AA first.
    const Codes regions{"ZA", "419", "EU", "BB", "AA", "C1", "CC"};
    const auto countries = selectableCountries(
        regions, [](const std::string& code) { return code == "ZA" ? "Beta" : "Alpha"; }, "en");
    EXPECT_EQ(codesOf(countries), (Codes{"BB", "AA", "CC", "ZA"}));
}

TEST(CountryPickerTest, SearchesFindNamesAsTyped) {
    const auto inRussian = selectableCountries(
        platform::text::territoryCodes(), [](const std::string& code) { return countryName(code, "ru"); }, "ru");
    // The list holds Russian names only, so the match must come from the English name as well.
    const Codes germany = codesOf(countriesMatching(inRussian, "Germany", "ru"));
    EXPECT_EQ(germany, Codes{"DE"}) << "an English name in Russian";

    const auto& all = allCountries();
    EXPECT_EQ(countriesMatching(all, "", "en"), all);
    // The space is searched for as typed, not trimmed to an empty query. It finds names of several
    // words, like that of US, and leaves out DE.
    const auto spaced = countriesMatching(all, " ", "en");
    EXPECT_FALSE(spaced.empty());
    EXPECT_LT(spaced.size(), all.size());
    const Codes spacedCodes = codesOf(spaced);
    EXPECT_NE(std::find(spacedCodes.begin(), spacedCodes.end(), "US"), spacedCodes.end());
    EXPECT_EQ(std::find(spacedCodes.begin(), spacedCodes.end(), "DE"), spacedCodes.end());
    EXPECT_TRUE(countriesMatching(all, "zzzz", "en").empty());
}

TEST(CountryPickerTest, TicksAreStoredInTheirOrderAndForeignCodesStay) {
    UIModel model;
    ExternalIPTab tab{model};
    // "EU" isn't offered by the picker, and lowercase "de" isn't the same code as "DE". Both stand
    // for foreign entries that toggling must leave alone.
    model.sites = {Site{.host = "example.com", .rule = CountryRule{CountryRule::Kind::only, {"EU", "de", "FR"}}}};
    tab.countriesFor = model.sites.get()[0].id;
    const auto picker = tab.countryPicker();
    ASSERT_TRUE(picker);
    // Reads the model anew on each call, so every check sees what was stored and not a copy in the
    // picker.
    const auto stored = [&] { return model.sites.get()[0].rule->countries; };
    picker->toggle("DE");
    // "de" doesn't count as a tick for DE, so DE is added at the end and not removed.
    EXPECT_EQ(stored(), (Codes{"EU", "de", "FR", "DE"}));
    picker->toggle("FR");
    EXPECT_EQ(stored(), (Codes{"EU", "de", "DE"}));
    // From EU, de, DE: FR is added last, then DE is removed, then added again behind FR, which
    // gives EU, de, FR, DE.
    picker->toggle("FR");
    picker->toggle("DE");
    picker->toggle("DE");
    EXPECT_EQ(stored(), (Codes{"EU", "de", "FR", "DE"})) << "ticked again: at the end";
    EXPECT_TRUE(picker->ticked("DE"));
    EXPECT_FALSE(picker->ticked("IT"));

    picker->search = "Germ";
    EXPECT_EQ(codesOf(picker->shownCountries()), Codes{"DE"});
    picker->done();
    // Closing the picker means clearing the site it was opened for.
    EXPECT_EQ(tab.countriesFor.get(), std::nullopt);
}

}  // namespace
}  // namespace fenwarden::testing
