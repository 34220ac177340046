/*
 * Checks the texts that describe where a site sees the user: SiteFacts turns an IPInfo and a
 * language into lines, a shown text, a spoken text and the countries a rule disallows. The network
 * line uses shortProviderName, which has its own tests here, as does the division of a row's
 * width. The functions are compared by value with fixed inputs, so the tests share only constants.
 */
#include "Fenwarden/ExternalIP/SiteFacts.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fenwarden/ExternalIP/ProviderName.h"

using fenwarden::CountryRule;
using fenwarden::IPInfo;
using fenwarden::SiteFacts;
using Line = fenwarden::SiteFacts::Line;
using Kind = fenwarden::SiteFacts::Line::Kind;

namespace {

SiteFacts factsOf(IPInfo info) { return SiteFacts{std::move(info), "en"}; }

const IPInfo telekom{.ip = "203.0.113.5",
                     .country = "DE",
                     .org = "AS3320 Deutsche Telekom AG",
                     .region = "Hesse",
                     .byServer = true};

// For lines that are read aloud exactly as they are shown.
Line plain(Kind kind, const std::string& text) { return {kind, text, text}; }

const Line telekomAddress = plain(Kind::address, "External IP address: 203.0.113.5");
// Here the two texts differ: the dot on screen becomes a comma in speech. The number "AS3320" and
// the legal form "AG" are dropped from the provider.
const Line telekomNetwork{Kind::network, "Deutsche Telekom \u00B7 Hesse", "Deutsche Telekom, Hesse"};
const Line byServer = plain(Kind::server, "Address determined by the secure connection's server");

}  // namespace

TEST(SiteFactsTest, Lines) {
    IPInfo rotating = telekom;
    rotating.countries = std::vector<std::string>{"DE", "NL"};
    IPInfo regionIsTheCountry = telekom;
    // Padded and in lower case, to show that the region is trimmed and compared with the country's
    // name without regard to case. A region that only repeats the country is left out.
    regionIsTheCountry.region = " germany\t";
    regionIsTheCountry.byServer = false;
    // Blank fields count as unknown: two spaces as a provider must not produce a network line.
    const IPInfo bare{.country = "", .org = "  ", .region = ""};
    const IPInfo regionOnly{.ip = "2001:db8::1", .country = "", .region = "Hesse"};

    struct Case {
        const char* label;
        IPInfo info;
        std::optional<std::string> expected;
        std::vector<Line> lines;
    };
    // The order of the lines is part of the result: expected country or rotation, then address,
    // network and server. The server line needs byServer to be true; false and unset both leave it
    // out.
    const std::vector<Case> cases = {
        {"everything known",
         telekom,
         "Germany",
         {plain(Kind::expected, "Expected: Germany"), telekomAddress, telekomNetwork, byServer}},
        {"rotating",
         rotating,
         std::nullopt,
         {plain(Kind::rotation, "The site sees IP addresses of different countries in turn"), telekomAddress,
          telekomNetwork, byServer}},
        {"region names the country",
         regionIsTheCountry,
         std::nullopt,
         {telekomAddress, plain(Kind::network, "Deutsche Telekom")}},
        {"region without country",
         regionOnly,
         std::nullopt,
         {plain(Kind::address, "External IP address: 2001:db8::1"), plain(Kind::network, "Hesse")}},
        {"nothing known", bare, std::nullopt, {}},
    };
    for (const auto& [label, info, expected, lines] : cases) {
        EXPECT_EQ(factsOf(info).lines(expected), lines) << label;
    }
}

TEST(SiteFactsTest, CountriesAndTexts) {
    IPInfo rotating = telekom;
    rotating.countries = std::vector<std::string>{"DE", "NL"};
    EXPECT_EQ(factsOf(rotating).countryNames(), "Germany, Netherlands");
    // The shown text puts the countries first and each line on its own row. With both present, the
    // expected country comes before the rotation.
    EXPECT_EQ(factsOf(rotating).text("Germany"),
              "Germany, Netherlands\nExpected: Germany\nThe site sees IP addresses of different countries in turn\n"
              "External IP address: 203.0.113.5\nDeutsche Telekom \u00B7 Hesse\n"
              "Address determined by the secure connection's server");
    // The spoken text joins the same parts with commas and uses each line's spoken form.
    EXPECT_EQ(factsOf(rotating).spokenText(std::nullopt),
              "Germany, Netherlands, The site sees IP addresses of different countries in turn, "
              "External IP address: 203.0.113.5, Deutsche Telekom, Hesse, "
              "Address determined by the secure connection's server");

    // A list of one country is no rotation: the names come from `country`.
    IPInfo oneCode = telekom;
    // Differs from `country` on purpose: a result of "Netherlands" would mean that the one-item
    // list was used.
    oneCode.countries = std::vector<std::string>{"NL"};
    EXPECT_EQ(factsOf(oneCode).countryNames(), "Germany");
    EXPECT_EQ(factsOf(oneCode).lines(std::nullopt).front().kind, Kind::address);
    EXPECT_EQ((SiteFacts{telekom, "ru-RU"}).countryNames(), "Германия");

    // No names are returned as nullopt; only the two text functions replace that with "Country
    // unknown".
    EXPECT_EQ(factsOf(IPInfo{}).countryNames(), std::nullopt);
    EXPECT_EQ(factsOf(IPInfo{}).text(std::nullopt), "Country unknown");
    EXPECT_EQ(factsOf(IPInfo{}).spokenText(std::nullopt), "Country unknown");
    EXPECT_EQ(factsOf(IPInfo{}).text("any country"), "Country unknown\nExpected: any country");
}

TEST(SiteFactsTest, DisallowedCountries) {
    using RuleKind = CountryRule::Kind;
    IPInfo rotating = telekom;
    rotating.countries = std::vector<std::string>{"NL", "DE", "FR"};
    const IPInfo noCountry{.ip = "203.0.113.5"};
    struct Case {
        IPInfo info;
        RuleKind kind;
        std::vector<std::string> countries;
        std::vector<std::string> disallowed;
    };
    // The result keeps the order in which the site saw the countries, not the rule's: a rule
    // against FR and NL still gives NL, FR. Without a rotation the single `country` is tested. An
    // empty list of countries, like the kind "any", disallows nothing, and neither does an unknown
    // country.
    const std::vector<Case> cases = {
        {telekom, RuleKind::only, {"NL"}, {"DE"}},
        {telekom, RuleKind::only, {"DE"}, {}},
        {telekom, RuleKind::except, {"DE"}, {"DE"}},
        {rotating, RuleKind::only, {"DE"}, {"NL", "FR"}},
        {rotating, RuleKind::except, {"FR", "NL"}, {"NL", "FR"}},
        {rotating, RuleKind::any, {"DE"}, {}},
        {rotating, RuleKind::only, {}, {}},
        {noCountry, RuleKind::only, {"DE"}, {}},
    };
    for (const auto& [info, kind, countries, disallowed] : cases) {
        EXPECT_EQ(factsOf(info).disallowedCountries(kind, countries), disallowed)
            << fenwarden::toString(kind) << " " << countries.size() << " codes, seen " << info.country;
    }
}

TEST(ProviderNameTest, DropsNumbersAndLegalForms) {
    struct Case {
        const char* organization;
        const char* shortName;
    };
    // A leading "AS" goes only when digits follow, so "ASN Example" stays. Legal forms go at
    // either end, several in a row if need be, but only as whole words in the expected case:
    // "GmbHouse" and "gmbh" stay. A no-break space counts as a space. If nothing but numbers,
    // forms or commas would be left, the text is returned as given.
    const std::vector<Case> cases = {
        {"AS64500 Example Networks LLC", "Example Networks"},
        {"  \tAS64500\u00A0Example Networks LLC \t", "Example Networks"},
        {"ASN Example", "ASN Example"},
        {"OOO Romashka", "Romashka"},
        {"ПАО Ростелеком", "Ростелеком"},
        {"ООО\u00A0Ромашка", "Ромашка"},
        {"Ромашка ООО", "Ромашка"},
        {"Example GmbH", "Example"},
        {"Example, Inc.", "Example"},
        {"Example Sp. z o.o.", "Example"},
        {"Example Holdings Co., Ltd.", "Example Holdings"},
        {"AS64500 Example Corp. Inc.", "Example"},
        {"Examples Inc", "Examples"},
        {"GmbHouse", "GmbHouse"},
        {"Example gmbh", "Example gmbh"},
        {"LLC", "LLC"},
        {"AS64500 ,", "AS64500 ,"},
        {", Ltd.", ", Ltd."},
        {"", ""},
    };
    for (const auto& [organization, shortName] : cases) {
        EXPECT_EQ(fenwarden::shortProviderName(organization), shortName) << organization;
    }
}

TEST(ProviderNameTest, AMatchThatRunsTooLongLeavesTheTextAsItIs) {
    // Each space starts a match attempt that runs to the "x": quadratic work
    // that the match limit cuts short.
    const std::string organization = "Example" + std::string(20000, ' ') + "x LLC";
    // The text ends in "LLC", which the table above shows being dropped, so an unchanged result
    // means that the match was given up.
    EXPECT_EQ(fenwarden::shortProviderName(organization), organization);
}

TEST(SiteRowWidthTest, SharesTheRowBetweenNameAndRightText) {
    struct Case {
        double width, name, right;
        fenwarden::SiteRowWidths widths;
    };
    // In the first row the name gets 160 although 200 would fit beside 50. In the second both
    // shrink, and 80 + 24 leaves 16 of the 120 free. In the third 40 + 60 fits and nothing
    // shrinks. A row that is too narrow gives zeros, never negative widths.
    const std::vector<Case> cases = {
        {300, 200, 50, {160, 50}},
        {120, 100, 60, {80, 24}},
        {120, 40, 60, {40, 60}},
        {10, 100, 60, {0, 0}},
        {300, 0, 0, {0, 0}},
    };
    for (const auto& [width, name, right, widths] : cases) {
        // The function takes the row's width last, while the table has it first.
        EXPECT_EQ(fenwarden::siteRowNameWidth(name, right, width), widths) << width << "/" << name << "/" << right;
    }
}
