/*
 * Checks the filter configuration from its JSON form to the policies compiled from it. Reading is
 * lenient key by key, but the document itself must be one JSON object. Compiling merges the user's
 * own texts with the subscribed ones and yields two policies, of which only the extended one
 * carries the program rules and the closed list. The last tests cover moving the long texts out of
 * a configuration and giving them to a JSON document without a copy. Most tests start from one
 * configuration with its fields changed, so that a lost field shows up as a difference.
 */
#include "FenwardenRules/Configuration/FilterConfig.h"
#include "FenwardenRules/Configuration/FilterConfigTexts.h"

#include <map>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace fenwarden;

namespace {

// Every field away from its default.
FilterConfig fullConfig() {
    // A new field must be set here too, or the round-trip tests cannot notice that it is dropped:
    // a lost value would come back as the same default.
    FilterConfig config;
    config.mode = Policy::Mode::observe;
    config.listMode = Policy::ListMode::blocklist;
    config.listText = "own.example";
    config.blockText = "blocked.example";
    config.linkListText = "subscribed.example";
    config.linkBlockText = "subscribed-blocked.example";
    // Deliberately out of alphabetical order, so that tests can tell the ordered list in the
    // configuration from the sorted set in a policy.
    config.deniedApps = {"com.example.b", "com.example.a"};
    config.deniedLaunched = {"com.example.a"};
    config.deniedLaunchedExcept = {{"com.example.a", {"org.shell", "org.tool"}}};
    config.closedText = "closed.example";
    config.linkClosedText = "subscribed-closed.example";
    config.checkRoutes = false;
    config.checkLookups = false;
    config.allowServer = false;
    config.trafficStatistics = true;
    config.addressStatistics = true;
    config.splitRoutes = true;
    return config;
}

// Takes ordered_json because plain nlohmann::json sorts its keys, which would hide the written
// order.
std::vector<std::string> keysOf(const nlohmann::ordered_json& json) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    return keys;
}

}  // namespace

TEST(FilterConfig, RoundTripsThroughJSON) {
    const FilterConfig config = fullConfig();
    nlohmann::ordered_json json = config;
    EXPECT_EQ(FilterConfig::fromJSONText(json.dump()), config);
    // The plain json object holds its keys sorted, so this also shows that reading does not depend
    // on their order.
    EXPECT_EQ(FilterConfig::fromJSON(nlohmann::json(config)), config);
    EXPECT_EQ(FilterConfig::fromJSONText(nlohmann::ordered_json(FilterConfig()).dump()), FilterConfig());
}

TEST(FilterConfig, LongListTextsRoundTripWhole) {
    FilterConfig config = fullConfig();
    for (int index = 0; index < 20'000; ++index) {
        // Each line carries a tab, quotes, a backslash, a two-byte character and a control
        // character, which have to survive escaping and come back byte for byte.
        config.linkListText += "0.0.0.0 host" + std::to_string(index) + ".example\t# \"quoted\" \\ bücher \x01\n";
    }
    // Covers a four-byte UTF-8 character and a CR LF line end, which must not be normalised.
    config.blockText = "\xF0\x9F\x98\x80 emoji.example\r\n";
    EXPECT_EQ(FilterConfig::fromJSONText(nlohmann::ordered_json(config).dump()), config);
}

TEST(FilterConfig, WritesKeysInCodingOrderAndLeavesDefaultsOut) {
    EXPECT_EQ(keysOf(fullConfig()),
              (std::vector<std::string>{"mode", "listMode", "listText", "blockText", "deniedApps", "checkRoutes",
                                        "linkListText", "linkBlockText", "checkLookups", "allowServer",
                                        "trafficStatistics", "addressStatistics", "deniedLaunched",
                                        "deniedLaunchedExcept", "closedText", "linkClosedText", "splitRoutes"}));
    // Only six of the 17 keys are left out at their defaults: listMode, deniedLaunched,
    // deniedLaunchedExcept, closedText, linkClosedText and splitRoutes. The other eleven are
    // written even when they hold the default.
    EXPECT_EQ(keysOf(FilterConfig()),
              (std::vector<std::string>{"mode", "listText", "blockText", "deniedApps", "checkRoutes", "linkListText",
                                        "linkBlockText", "checkLookups", "allowServer", "trafficStatistics",
                                        "addressStatistics"}));
    nlohmann::ordered_json json = fullConfig();
    EXPECT_EQ(json["splitRoutes"], true);
    EXPECT_EQ(json["mode"], "observe");
    EXPECT_EQ(json["deniedLaunchedExcept"], (nlohmann::ordered_json{{"com.example.a", {"org.shell", "org.tool"}}}));
}

TEST(FilterConfig, EachFaultyKeyTakesItsDefaultAndLeavesTheOthersRead) {
    const FilterConfig full = fullConfig();
    const FilterConfig defaults;
    // A value of the wrong type for each key, and what the field becomes.
    struct Fault {
        // The rows include near misses as well as wrong types: "Enforce" fails on its capital
        // letter, 0 and "false" are not booleans, and one number among the strings of
        // deniedLaunched drops the whole list.
        const char* key;
        nlohmann::json value;
        std::function<void(FilterConfig&)> expectDefault;
    } faults[] = {
        {"mode", "Enforce", [&](FilterConfig& c) { c.mode = defaults.mode; }},
        {"listMode", "whitelist", [&](FilterConfig& c) { c.listMode = defaults.listMode; }},
        {"listText", 1, [&](FilterConfig& c) { c.listText = defaults.listText; }},
        {"blockText", nullptr, [&](FilterConfig& c) { c.blockText = defaults.blockText; }},
        {"linkListText", true, [&](FilterConfig& c) { c.linkListText = defaults.linkListText; }},
        {"linkBlockText", {"x"}, [&](FilterConfig& c) { c.linkBlockText = defaults.linkBlockText; }},
        {"deniedApps", "com.example.a", [&](FilterConfig& c) { c.deniedApps = defaults.deniedApps; }},
        {"deniedLaunched", {"a", 1}, [&](FilterConfig& c) { c.deniedLaunched = defaults.deniedLaunched; }},
        {"deniedLaunchedExcept", {{"a", "b"}},
         [&](FilterConfig& c) { c.deniedLaunchedExcept = defaults.deniedLaunchedExcept; }},
        {"closedText", 2.5, [&](FilterConfig& c) { c.closedText = defaults.closedText; }},
        {"linkClosedText", nlohmann::json::object(), [&](FilterConfig& c) { c.linkClosedText = defaults.linkClosedText; }},
        {"checkRoutes", "false", [&](FilterConfig& c) { c.checkRoutes = defaults.checkRoutes; }},
        {"checkLookups", 0, [&](FilterConfig& c) { c.checkLookups = defaults.checkLookups; }},
        {"allowServer", nullptr, [&](FilterConfig& c) { c.allowServer = defaults.allowServer; }},
        {"trafficStatistics", "yes", [&](FilterConfig& c) { c.trafficStatistics = defaults.trafficStatistics; }},
        {"addressStatistics", 1, [&](FilterConfig& c) { c.addressStatistics = defaults.addressStatistics; }},
        {"splitRoutes", "true", [&](FilterConfig& c) { c.splitRoutes = defaults.splitRoutes; }},
    };
    // Matches the 17 keys that a full configuration writes. A new key needs a row here and a
    // higher count.
    ASSERT_EQ(std::size(faults), 17u);
    for (const auto& fault : faults) {
        // Starts afresh from the full configuration, so that one fault at a time is present and
        // every other field must still be read with its changed value.
        nlohmann::json json = full;
        json[fault.key] = fault.value;
        FilterConfig expected = full;
        fault.expectDefault(expected);
        EXPECT_EQ(FilterConfig::fromJSON(json), expected) << fault.key;
        // A missing key must have the same effect as a faulty one, hence the same expected value.
        json.erase(fault.key);
        EXPECT_EQ(FilterConfig::fromJSON(json), expected) << fault.key << " missing";
    }
}

TEST(FilterConfig, ReadsAnyObjectAndNothingElse) {
    EXPECT_EQ(FilterConfig::fromJSONText("{}"), FilterConfig());
    // An unknown key is ignored, and an object whose known keys are all faulty still gives a
    // configuration, not a failure.
    EXPECT_EQ(FilterConfig::fromJSONText(R"({"mode":"sometimes","checkLookups":"no","deniedApps":"x","new":1})"),
              FilterConfig());
    auto partial = FilterConfig::fromJSONText(R"({"mode":"off","trafficStatistics":true})");
    FilterConfig expected;
    expected.mode = Policy::Mode::off;
    expected.trafficStatistics = true;
    EXPECT_EQ(partial, expected);
    // A top-level value other than an object is refused, as are empty text, a cut-off object and a
    // second value after the first.
    for (const char* text : {"[]", "[{}]", "\"text\"", "12", "", "{", "{} {}"}) {
        EXPECT_EQ(FilterConfig::fromJSONText(text), std::nullopt) << text;
    }
}

TEST(FilterConfig, EqualityKeepsTheOrderOfProgramLists) {
    FilterConfig a = fullConfig(), b = fullConfig();
    // The configuration compares its program lists in order, but the policy keeps them as sets, so
    // the swap changes the first and not the second.
    std::swap(b.deniedApps[0], b.deniedApps[1]);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.policy(true), b.policy(true));
}

TEST(FilterConfig, CompilesTheTwoPolicies) {
    const FilterConfig config = fullConfig();
    // The extended policy comes first in the pair; policy(true) gives the same one and
    // policy(false) the basic one.
    auto [extended, basic] = config.policies();
    // These settings must reach both policies alike. Names from the own and the subscribed text
    // are found in the same list, because the two texts are merged before they are read.
    for (const Policy* policy : {&extended, &basic}) {
        EXPECT_EQ(policy->mode, Policy::Mode::observe);
        EXPECT_EQ(policy->listMode, Policy::ListMode::blocklist);
        EXPECT_TRUE(policy->list->contains("own.example"));
        EXPECT_TRUE(policy->list->contains("subscribed.example"));
        EXPECT_TRUE(policy->blockList->contains("subscribed-blocked.example"));
        EXPECT_FALSE(policy->checksRoutes);
        EXPECT_FALSE(policy->checkLookups);
        EXPECT_FALSE(policy->allowServer);
        EXPECT_FALSE(policy->listWaits);
        EXPECT_TRUE(policy->ownServers.empty());
    }
    EXPECT_EQ(&*extended.list, &*basic.list);  // read once, shared
    EXPECT_EQ(&*extended.blockList, &*basic.blockList);
    // The basic policy has no program rules and no closed list, even though the configuration sets
    // them.
    EXPECT_TRUE(basic.deniedApps.empty());
    EXPECT_TRUE(basic.closed->isEmpty());
    EXPECT_TRUE(basic.inheritDenied.empty());
    EXPECT_TRUE(basic.inheritDeniedExcept.empty());
    EXPECT_EQ(extended.deniedApps, (std::set<std::string>{"com.example.a", "com.example.b"}));
    EXPECT_TRUE(extended.closed->contains("closed.example"));
    EXPECT_TRUE(extended.closed->contains("subscribed-closed.example"));
    EXPECT_EQ(extended.inheritDenied, (std::set<std::string>{"com.example.a"}));
    EXPECT_EQ(extended.inheritDeniedExcept.at("com.example.a"), (std::set<std::string>{"org.shell", "org.tool"}));
    EXPECT_EQ(config.policy(true), extended);
    EXPECT_EQ(config.policy(false), basic);
}

TEST(FilterConfig, JoinsOwnAndSubscribedTextsWithALineBreak) {
    FilterConfig config;
    config.listText = "a.example.com";  // no final line break
    config.linkListText = "b.example.com";
    Policy policy = config.policy(false);
    // Without a break between the texts, the last own name and the first subscribed one would run
    // together as a.example.comb.example.com and count as one.
    EXPECT_EQ(policy.list->count(), 2u);
    EXPECT_EQ(*policy.list, SiteList("a.example.com\nb.example.com"));
    config.linkListText.clear();
    // An empty subscribed text adds no entry of its own.
    EXPECT_EQ(config.policy(false).list->count(), 1u);
}

TEST(FilterConfig, TheAllowListsLeadingNamesPutOwnNamesFirstWithinTheLimit) {
    FilterConfig config;
    // Starting at 1000 keeps every number at four digits, so the names sort as text in the same
    // order as their numbers.
    for (int i = 0; i < 900; ++i) config.listText += "own" + std::to_string(1000 + i) + ".example\n";
    for (int i = 0; i < 300; ++i) config.linkListText += "linked" + std::to_string(1000 + i) + ".example\n";
    config.linkListText += "own1000.example\n";  // on both lists: counted once
    const auto [extended, basic] = config.policies();
    const auto leading = config.leadingAllowedNames(*basic.list);
    ASSERT_EQ(leading.names.size(), 1000u);
    // 900 own and 300 subscribed names make 1200 distinct ones, as own1000.example counts once.
    // The default limit keeps 1000 and leaves out 200.
    EXPECT_EQ(leading.leftOut, 200);
    EXPECT_EQ(leading.names.front(), "own1000.example");
    EXPECT_EQ(leading.names[899], "own1899.example");
    // The 900 own names fill indexes 0 to 899, which leaves 100 places for subscribed names,
    // linked1000 to linked1099.
    EXPECT_EQ(leading.names[900], "linked1000.example");
    EXPECT_EQ(leading.names.back(), "linked1099.example");

    const auto fewer = config.leadingAllowedNames(*basic.list, 3);
    EXPECT_EQ(fewer.names, (std::vector<std::string>{"own1000.example", "own1001.example", "own1002.example"}));
    // The count covers everything beyond the limit from both texts: 1200 less 3.
    EXPECT_EQ(fewer.leftOut, 1197);
}

TEST(FilterConfig, TextsMoveOutAndBackAndTheirDigestsTellThemApart) {
    FilterConfig config = fullConfig();
    const auto digests = FilterConfigTexts::digests(config);
    const FilterConfig settings = FilterConfigTexts::withoutTexts(config);
    EXPECT_EQ(config, fullConfig());
    auto texts = FilterConfigTexts::take(config);
    // Taking the texts out leaves just what withoutTexts gives, though withoutTexts itself must
    // not change its argument.
    EXPECT_EQ(config, settings);
    // The other settings still differ from the defaults here, so equal digests show that only the
    // texts go into them.
    EXPECT_EQ(FilterConfigTexts::digests(config), FilterConfigTexts::digests(FilterConfig{}));
    EXPECT_EQ(texts[0], "own.example");
    FilterConfigTexts::put(config, std::move(texts));
    EXPECT_EQ(config, fullConfig());
    EXPECT_EQ(FilterConfigTexts::digests(config), digests);
    // One added line break must change the digests, even though it adds no name.
    config.linkClosedText += "\n";
    EXPECT_NE(FilterConfigTexts::digests(config), digests);
}

TEST(FilterConfig, AConfigurationGivenAwayWritesTheSameDocumentWithoutCopyingItsTexts) {
    FilterConfig config = fullConfig();
    std::map<std::string_view, const char*> characters;  // where each text's characters are
    for (const std::string_view key : FilterConfigTexts::keys()) {
        std::string& text = config.*FilterConfigTexts::field(key);
        // The text must be long enough to live on the heap. A short string may be stored inside
        // the string object, and then its characters would change address even when moved.
        text += "\n" + std::string(4096, 'a') + ".example";
        // Taken after the append, which may reallocate the characters.
        characters[key] = text.data();
    }
    // The copy has to be made first, because the next line moves the texts out of the
    // configuration.
    const auto copied = nlohmann::ordered_json(config);
    const auto given = nlohmann::ordered_json(std::move(config));
    EXPECT_EQ(given, copied);
    for (const auto& [key, held] : characters) {
        // An unchanged address proves that the document took over the string's buffer.
        EXPECT_EQ(given.at(std::string(key)).get_ref<const std::string&>().data(), held) << key << " was copied";
    }
}
