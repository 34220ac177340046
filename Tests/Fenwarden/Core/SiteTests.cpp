/*
 * Pins down the JSON form of a site and the rules that hang on its fields. The JSON tests write
 * sites and read them back, then feed in faulty objects that must give no site at all. The other
 * tests build sites and country rules directly and check the shown title, whether a country
 * mismatch blocks, which country codes a rule lets through and how the rule reads as text.
 */
#include "Fenwarden/Core/Site.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using fenwarden::CountryRule;
using fenwarden::Site;
using Json = nlohmann::ordered_json;

namespace {

// The capitals matter: the decoding test reads this identifier in small letters and expects it to
// be written in this form.
const char* const siteID = "0F8E2C4A-1B3D-4E5F-8A9B-0C1D2E3F4A5B";

// The result is dereferenced unchecked, so the text must be a valid UUID.
platform::UUID uuid(const char* text) { return *platform::UUID::fromString(text); }

// Json::parse throws on malformed text, so the texts given here must be well-formed JSON; an empty
// result then comes from Site::fromJSON.
std::optional<Site> decoded(const char* text) { return Site::fromJSON(Json::parse(text)); }

}  // namespace

TEST(SiteJSONTest, RoundTripAndKeyOrder) {
    const Site full{.id = uuid(siteID),
                    .host = "bank.example",
                    .name = "Bank",
                    .rule = CountryRule{CountryRule::Kind::only, {"DE", "NL"}},
                    .close = true,
                    .related = std::vector<std::string>{"login.bank.example"}};
    // Json is ordered_json, which keeps keys in the order they were inserted. The text compared
    // below therefore fixes the order in which a site writes its fields; the plain json type would
    // sort them.
    const Json written = full;
    EXPECT_EQ(written.dump(),
              R"({"id":"0F8E2C4A-1B3D-4E5F-8A9B-0C1D2E3F4A5B","host":"bank.example","name":"Bank",)"
              R"("rule":{"kind":"only","countries":["DE","NL"]},"close":true,"related":["login.bank.example"]})");
    EXPECT_EQ(Site::fromJSON(written), full);

    // Fields that hold no value leave their key out altogether instead of writing null.
    const Site bare{.id = uuid(siteID), .host = "news.example"};
    const Json bareWritten = bare;
    EXPECT_EQ(bareWritten.dump(), R"({"id":"0F8E2C4A-1B3D-4E5F-8A9B-0C1D2E3F4A5B","host":"news.example"})");
    EXPECT_EQ(Site::fromJSON(bareWritten), bare);

    for (auto kind : {CountryRule::Kind::any, CountryRule::Kind::only, CountryRule::Kind::except}) {
        EXPECT_EQ(fenwarden::parseCountryRuleKind(fenwarden::toString(kind)), kind);
    }
    EXPECT_EQ(fenwarden::parseCountryRuleKind("Only"), std::nullopt);
}

TEST(SiteJSONTest, DecodingFailures) {
    // One faulty field is enough to refuse the whole site, even an optional one such as name or
    // close. The cases cover a missing or null id, an id with a trailing space inside its quotes,
    // a missing host, wrong types, an unknown rule kind, a rule lacking one of its two keys, one
    // number among the country codes, and top-level values that are not objects.
    const std::vector<const char*> refused = {
        R"({"host":"a.example"})",
        R"({"id":null,"host":"a.example"})",
        R"({"id":"not-a-uuid","host":"a.example"})",
        R"({"id":"0F8E2C4A-1B3D-4E5F-8A9B-0C1D2E3F4A5B "  ,"host":"a.example"})",
        R"({"id":7,"host":"a.example"})",
        R"({"id":"0F8E2C4A-1B3D-4E5F-8A9B-0C1D2E3F4A5B"})",
        R"({"id":"0F8E2C4A-1B3D-4E5F-8A9B-0C1D2E3F4A5B","host":["a.example"]})",
        R"({"id":"0F8E2C4A-1B3D-4E5F-8A9B-0C1D2E3F4A5B","host":"a","rule":{"kind":"never","countries":[]}})",
        R"({"id":"0F8E2C4A-1B3D-4E5F-8A9B-0C1D2E3F4A5B","host":"a","rule":{"countries":["DE"]}})",
        R"({"id":"0F8E2C4A-1B3D-4E5F-8A9B-0C1D2E3F4A5B","host":"a","rule":{"kind":"only"}})",
        R"({"id":"0F8E2C4A-1B3D-4E5F-8A9B-0C1D2E3F4A5B","host":"a","rule":{"kind":"only","countries":"DE"}})",
        R"({"id":"0F8E2C4A-1B3D-4E5F-8A9B-0C1D2E3F4A5B","host":"a","rule":{"kind":"only","countries":["DE",1]}})",
        R"({"id":"0F8E2C4A-1B3D-4E5F-8A9B-0C1D2E3F4A5B","host":"a","rule":"only"})",
        R"({"id":"0F8E2C4A-1B3D-4E5F-8A9B-0C1D2E3F4A5B","host":"a","name":5})",
        R"({"id":"0F8E2C4A-1B3D-4E5F-8A9B-0C1D2E3F4A5B","host":"a","close":"yes"})",
        R"({"id":"0F8E2C4A-1B3D-4E5F-8A9B-0C1D2E3F4A5B","host":"a","related":"b.example"})",
        R"(["0F8E2C4A-1B3D-4E5F-8A9B-0C1D2E3F4A5B","a"])",
        R"("a.example")",
        R"(null)",
    };
    for (const char* text : refused) EXPECT_EQ(decoded(text), std::nullopt) << text;

    // An optional key set to null reads like an absent one, and an unknown key is ignored. Only id
    // and host have to carry a value.
    const auto tolerated = decoded(
        R"({"id":"0f8e2c4a-1b3d-4e5f-8a9b-0c1d2e3f4a5b","host":"a.example","name":null,"rule":null,)"
        R"("close":null,"related":null,"colour":"blue"})");
    ASSERT_TRUE(tolerated);
    EXPECT_EQ(*tolerated, (Site{.id = uuid(siteID), .host = "a.example"}));
    EXPECT_EQ(Json(*tolerated)["id"], siteID);
}

TEST(SiteTest, TitleAndBlocksOnMismatch) {
    struct TitleCase {
        std::optional<std::string> name;
        std::string title;
    };
    // A name that is blank after trimming gives way to the host. Trimming takes spaces, tabs, the
    // no-break space and the ideographic space from both ends, but not a line break, so "My
    // Bank\n" keeps its end.
    const std::vector<TitleCase> titles = {
        {std::nullopt, "bank.example"},
        {"", "bank.example"},
        {"   ", "bank.example"},
        {"\t \u00A0", "bank.example"},
        {"\tMy Bank", "My Bank"},
        {"  My Bank\u3000", "My Bank"},
        {"My Bank\n", "My Bank\n"},
    };
    for (const auto& [name, title] : titles) {
        EXPECT_EQ((Site{.host = "bank.example", .name = name}).title(), title) << name.value_or("(none)");
    }

    struct BlockCase {
        std::optional<CountryRule> rule;
        std::optional<bool> close;
        bool blocks;
    };
    const CountryRule onlyDE{CountryRule::Kind::only, {"DE"}};
    // Blocking takes three things together: close set to true, a rule of kind only or except, and
    // at least one country in it. An unset close counts as false, and a rule of kind any never
    // blocks here even when it lists a country.
    const std::vector<BlockCase> blocking = {
        {onlyDE, true, true},
        {CountryRule{CountryRule::Kind::except, {"RU"}}, true, true},
        {onlyDE, false, false},
        {onlyDE, std::nullopt, false},
        {CountryRule{CountryRule::Kind::only, {}}, true, false},
        {CountryRule{CountryRule::Kind::any, {"DE"}}, true, false},
        {std::nullopt, true, false},
    };
    for (const auto& [rule, close, blocks] : blocking) {
        EXPECT_EQ((Site{.host = "a", .rule = rule, .close = close}).blocksOnMismatch(), blocks)
            << (rule ? fenwarden::toString(rule->kind) : "no rule") << " close " << close.value_or(false);
    }
}

TEST(CountryRuleTest, AllowsAndSummary) {
    using Kind = CountryRule::Kind;
    struct Case {
        CountryRule rule;
        std::vector<std::string> allowed;
        std::vector<std::string> refused;
        std::string summary;
    };
    // Codes are compared exactly, so "de" fails a rule for only DE but passes one that excludes
    // DE; the empty code behaves the same way. A rule without countries restricts nothing: only
    // with an empty list still lets DE and US through, and its summary is empty.
    const std::vector<Case> cases = {
        {{Kind::only, {"DE"}}, {"DE"}, {"NL", "de", ""}, "Germany"},
        {{Kind::only, {"DE", "NL", "FR"}}, {"DE", "FR"}, {"US"}, "Germany, Netherlands or France"},
        {{Kind::except, {"DE", "NL"}}, {"FR", "", "de"}, {"DE", "NL"}, "not Germany and not Netherlands"},
        {{Kind::any, {"DE", "NL"}}, {"DE", "US"}, {}, "any country"},
        {{Kind::only, {}}, {"DE", "US"}, {}, ""},
        {{Kind::except, {}}, {"DE"}, {}, ""},
    };
    for (const auto& [rule, allowed, refused, summary] : cases) {
        SCOPED_TRACE(summary);
        for (const auto& code : allowed) EXPECT_TRUE(rule.allows(code)) << code;
        for (const auto& code : refused) EXPECT_FALSE(rule.allows(code)) << code;
        EXPECT_EQ(rule.summary(), summary);
    }
    EXPECT_EQ(CountryRule::anyCountry(), (CountryRule{Kind::any, {}}));
}
