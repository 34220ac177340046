/*
 * Checks the settings record that joins an optional configuration with a list of decisions about
 * programs, each part usable in its own right.
 */
#include "FilterExtension/Records/TamselSettings.h"

#include <gtest/gtest.h>

#include "FilterExtension/Records/RecordCoding.h"
#include "RecordSamples.h"

using nlohmann::json;

namespace fenwarden {
namespace {

// The list mode and the decisions arrive as typed values, so a check on them here also covers the
// parsing of their text.
TEST(TamselSettings, ReadsTheSiblingsConfigurationAndDecisions) {
    auto settings = decodeRecord<TamselSettings>(samples::tamselSettings().dump());
    ASSERT_TRUE(settings.has_value());
    ASSERT_TRUE(settings->config.has_value());
    EXPECT_EQ(settings->config->listMode, Policy::ListMode::blocklist);
    EXPECT_TRUE(settings->config->splitRoutes);
    EXPECT_EQ(settings->programs, std::vector<SecureConnectionApp>{samples::secureConnectionApp()});
}

// The unset configuration leaves no "config" key, and the three unset fields of the program leave
// none either.
TEST(TamselSettings, DecisionsWithoutAConfigurationWriteOnlyThePrograms) {
    TamselSettings settings{
        .programs = {{"org.example.vpn", SecureConnectionApp::State::ignored, std::nullopt, std::nullopt, std::nullopt}}};
    EXPECT_EQ(encodeRecord(settings), R"({"programs":[{"id":"org.example.vpn","state":"ignored"}]})");
}

// One unknown state refuses the whole document; the decision isn't skipped or replaced by a
// default.
TEST(TamselSettings, RefusesADecisionOutsideTheKnownStates) {
    json document = samples::tamselSettings();
    document["programs"][0]["state"] = "maybe";
    EXPECT_EQ(decodeRecord<TamselSettings>(document.dump()), std::nullopt);
}

}  // namespace
}  // namespace fenwarden
