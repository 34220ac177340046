/*
 * Checks the value side of Policy: its defaults, copying and equality, the texts of its
 * enumerations, and the static helpers that normalise names and recognise local ones. No
 * connection is decided here. The expected texts are exact, so renaming a mode or reason breaks
 * these tests as it would break any stored text.
 */
#include "FenwardenRules/Policy/Policy.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Data/JSON.h"

using namespace fenwarden;

TEST(Policy, DefaultsAndMemberwiseCreation) {
    Policy policy;
    EXPECT_EQ(policy.mode, Policy::Mode::observe);
    EXPECT_EQ(policy.listMode, Policy::ListMode::allowlist);
    EXPECT_TRUE(policy.list->isEmpty());
    EXPECT_TRUE(policy.blockList->isEmpty());
    EXPECT_TRUE(policy.closed->isEmpty());
    EXPECT_TRUE(policy.checkLookups);
    EXPECT_TRUE(policy.checksRoutes);
    EXPECT_FALSE(policy.allowServer);
    EXPECT_FALSE(policy.listWaits);

    SharedSiteList list(SiteList("example.com"));
    Policy made(Policy::Mode::enforce, Policy::ListMode::blocklist, list, list, {"app"}, SharedSiteList(), false,
                false, true, {"server.example"});
    Policy copy = made;
    // Compares the addresses of the lists, because equality alone would also hold for separate
    // lists with the same content.
    EXPECT_EQ(&*copy.list, &*made.list);  // copies share their lists
    EXPECT_EQ(copy, made);
    copy.blockList = SharedSiteList(SiteList("example.com"));
    EXPECT_EQ(copy, made);  // equal lists, different objects
    copy.blockList = SharedSiteList(SiteList("example.org"));
    EXPECT_NE(copy, made);
}

TEST(Policy, EnumerationTexts) {
    EXPECT_EQ(parseMode("observe"), Policy::Mode::observe);
    EXPECT_EQ(parseMode("Observe"), std::nullopt);
    EXPECT_EQ(parseListMode("blocklist"), Policy::ListMode::blocklist);
    EXPECT_EQ(parseListMode("whitelist"), std::nullopt);
    for (auto mode : Policy::allModes) EXPECT_EQ(parseMode(toString(mode)), mode);
    // Relies on the reasons being numbered from 0 without gaps and on shared being the last. A
    // reason added after shared would go unchecked.
    for (int index = 0; index <= int(Policy::Reason::shared); ++index) {
        auto reason = Policy::Reason(index);
        EXPECT_EQ(parseReason(toString(reason)), reason);
    }
    EXPECT_EQ(toString(Policy::Reason::signIn), "signIn");
    EXPECT_EQ(parseReason("sign-in"), std::nullopt);

    nlohmann::json json = Policy::Mode::enforce;
    EXPECT_EQ(json, "enforce");
    EXPECT_EQ(platform::readValue<Policy::Mode>(nlohmann::json("off")), Policy::Mode::off);
    EXPECT_EQ(platform::readValue<Policy::Mode>(nlohmann::json("OFF")), std::nullopt);
    // A value of the wrong JSON type gives no value, just like an unknown text.
    EXPECT_EQ(platform::readValue<Policy::ListMode>(nlohmann::json(1)), std::nullopt);
}

TEST(Policy, DecisionsEqualByVerdictAndAllowReason) {
    using Decision = Policy::Decision;
    EXPECT_EQ(Decision::allow(Policy::Reason::listed), Decision::allow(Policy::Reason::listed));
    EXPECT_NE(Decision::allow(Policy::Reason::listed), Decision::allow(Policy::Reason::tunnel));
    // The reason differs from the one block() sets, but it counts only for allow, so the two are
    // equal.
    EXPECT_EQ(Decision::block(), (Decision{Decision::Verdict::block, Policy::Reason::tunnel}));
    EXPECT_NE(Decision::block(), Decision::wait());
}

// Lowercases the name, drops empty labels, and removes leading labels that start with an
// underscore as long as another label follows. So _a._b becomes _b, while _service stays whole and
// the inner _b of a._b.com is kept.
TEST(Policy, LookupNameNormalForm) {
    struct Case {
        const char* name;
        const char* normal;
    } cases[] = {
        {"example.com", "example.com"},
        {"Example.COM.", "example.com"},
        {"_dmarc._domainkey.example.com", "example.com"},
        {"_service", "_service"},
        {"_a._b", "_b"},
        {"..a..b..", "a.b"},
        {"...", ""},
        {"ПРИМЕР.рф", "пример.рф"},
        {"a._b.com", "a._b.com"},
    };
    for (const auto& c : cases) EXPECT_EQ(Policy::lookupName(c.name), c.normal) << c.name;
}

// A single label is local, which is why mylan passes and mylan.com does not. Suffixes match whole
// labels at the end, so xlocal.com and home.arpa.com fail.
TEST(Policy, LocalNamesAndAddresses) {
    for (const char* name : {"printer", "mac.local", "router.lan", "x.home.arpa", "corp", "mylan", "a.b.internal",
                             "localhost", "ipv4only.arpa"}) {
        EXPECT_TRUE(Policy::isLocalName(name)) << name;
    }
    for (const char* name : {"lan.example.com", "mylan.com", "xlocal.com", "home.arpa.com", "example.org"}) {
        EXPECT_FALSE(Policy::isLocalName(name)) << name;
    }
    for (const char* text : {"10.1.2.3", "fe80::1", "0.0.0.0", "::1", "ff02::1"}) EXPECT_TRUE(Policy::isLocal(text));
    // Text that is not an address gives false, even a local name such as printer.local.
    for (const char* text : {"8.8.8.8", "example.com", "printer.local", "2001:db8::1", ""}) {
        EXPECT_FALSE(Policy::isLocal(text)) << text;
    }
    EXPECT_TRUE(Policy::isAddress("1.2.3.4"));
    EXPECT_TRUE(Policy::isAddress("::"));
    EXPECT_FALSE(Policy::isAddress("1.2.3.4/8"));
    // Stops the test on a wrong size, so that index 9 below is not read out of range.
    ASSERT_EQ(Policy::localNetworks.size(), 13u);
    EXPECT_EQ(Policy::localNetworks[9].address, "::1");
}
