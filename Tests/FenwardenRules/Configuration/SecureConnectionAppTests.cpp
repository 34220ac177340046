/*
 * Checks the record of a secure connection app: its JSON form, its equality and the recognition of
 * native identifiers. Unlike the filter configuration, a record with one faulty known field is
 * refused whole, and so is a list that contains such a record. Unknown keys are ignored, and
 * optional fields may be absent.
 */
#include "FenwardenRules/Configuration/SecureConnectionApp.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Data/JSON.h"

using namespace fenwarden;

TEST(SecureConnectionApp, ReadsStrictlyAndWritesPresentFields) {
    auto app = SecureConnectionApp::fromJSON(nlohmann::json{{"id", "org.vpn"}, {"state", "proposed"}, {"x", 1}});
    ASSERT_TRUE(app);
    // The extra key "x" is dropped, and the three fields not given stay absent.
    EXPECT_EQ(*app, (SecureConnectionApp{"org.vpn", SecureConnectionApp::State::proposed, {}, {}, {}}));
    EXPECT_EQ(nlohmann::json(*app).dump(), R"({"id":"org.vpn","state":"proposed"})");

    SecureConnectionApp full{"system:ABC", SecureConnectionApp::State::allowed, "TEAM1", "/usr/sbin/charon", ""};
    nlohmann::ordered_json ordered = full;
    // An empty name is present and is written as "", while an absent one leaves its key out.
    EXPECT_EQ(ordered.dump(), R"({"id":"system:ABC","state":"allowed","team":"TEAM1","path":"/usr/sbin/charon","name":""})");
    EXPECT_EQ(SecureConnectionApp::fromJSON(nlohmann::json(full)), full);
    // For an optional field such as team, null reads as absent; the id below may not be null.
    EXPECT_EQ(SecureConnectionApp::fromJSON(nlohmann::json{{"id", "a"}, {"state", "ignored"}, {"team", nullptr}}),
              (SecureConnectionApp{"a", SecureConnectionApp::State::ignored, {}, {}, {}}));

    for (const char* text : {R"({"id":"a","state":"Allowed"})", R"({"id":"a","state":"maybe"})", R"({"id":"a"})",
                             R"({"state":"allowed"})", R"({"id":null,"state":"allowed"})",
                             R"({"id":"a","state":"allowed","name":5})", R"(["a"])"}) {
        EXPECT_EQ(SecureConnectionApp::fromJSON(*platform::parseJSON(text)), std::nullopt) << text;
    }
    auto list = platform::readValue<std::vector<SecureConnectionApp>>(
        *platform::parseJSON(R"([{"id":"a","state":"allowed"},{"id":"b","state":"nope"}])"));
    // One unknown state voids the list. The good first element is not returned by itself.
    EXPECT_EQ(list, std::nullopt);
}

TEST(SecureConnectionApp, AbsentAndEmptyNamesDiffer) {
    SecureConnectionApp absent{"a", SecureConnectionApp::State::allowed, {}, {}, std::nullopt};
    SecureConnectionApp empty{"a", SecureConnectionApp::State::allowed, {}, {}, ""};
    EXPECT_NE(absent, empty);
}

// The prefix must stand at the very start, so "org.vpn.system:1" is not native. State names are
// matched exactly, including case.
TEST(SecureConnectionApp, NativeIdentifiersAndStates) {
    EXPECT_TRUE(SecureConnectionApp::isNative("system:1234-ABCD"));
    EXPECT_FALSE(SecureConnectionApp::isNative("MACOS:1234"));
    EXPECT_FALSE(SecureConnectionApp::isNative("org.vpn.system:1"));
    EXPECT_EQ(SecureConnectionApp::nativePrefix, "system:");
    EXPECT_EQ(parseState("ignored"), SecureConnectionApp::State::ignored);
    EXPECT_EQ(parseState("Ignored"), std::nullopt);
    EXPECT_EQ(toString(SecureConnectionApp::State::proposed), "proposed");
}
