/*
 * Pins the exact text of the code requirement a client must meet, and the way the program's own
 * signing is measured to choose it. The expected texts are joined from shared clauses, so a change
 * of wording or order in either place shows. The last test covers the result on Linux, where
 * neither certificate flag is set.
 */
#include "FilterExtension/Records/ClientRequirement.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Identity/CodeIdentity.h"
#include "Platform/Identity/CodeRequirement.h"

namespace fenwarden {
namespace {

// Takes the team from the build, so the expected text follows whichever team is configured.
const std::string team = "certificate leaf[subject.OU] = \"" + std::string(platform::CodeIdentity::ownTeamIdentifier()) + "\"";
const std::string developerID =
    "certificate 1[field.1.2.840.113635.100.6.2.6] and certificate leaf[field.1.2.840.113635.100.6.1.13]";
const std::string appStore = "certificate leaf[field.1.2.840.113635.100.6.1.9]";
const std::string base = "anchor apple generic and identifier \"tech.tavrin.fenwarden\"";

// The flags stand for developer ID, then app store. {true, false} gives base, both developer ID
// certificate fields and the team; {false, true} gives base and the store's field without a team;
// with neither, the team alone is added.
TEST(ClientRequirement, EachKindOfSigningPinsItsOwnCertificates) {
    const struct {
        const char* kind;
        RequirementSigning signing;
        std::string text;
    } cases[] = {
        {"developer ID", {true, false}, base + " and " + developerID + " and " + team},
        {"app store", {false, true}, base + " and " + appStore},
        {"other", {false, false}, base + " and " + team},
    };
    for (const auto& example : cases) {
        const std::string text = clientRequirement("tech.tavrin.fenwarden", example.signing);
        EXPECT_EQ(text, example.text) << example.kind;
        // The text must also be accepted by the project's own requirement parser, not merely
        // match.
        EXPECT_TRUE(platform::CodeRequirement::parse(text)) << example.kind;
    }
}

TEST(ClientRequirement, TheSigningTestsAskTheProcessInOrderAndStopAtTheFirstThatHolds) {
    // Unlike `base`, the measuring tests name no identifier: they ask how the program is signed,
    // not which one it is.
    const std::string developerIDTest = "anchor apple generic and " + developerID + " and " + team;
    const std::string appStoreTest = "anchor apple generic and " + appStore;
    const struct {
        const char* kind;
        std::string holds;
        RequirementSigning signing;
        std::vector<std::string> asked;
    } cases[] = {
        {"developer ID", developerIDTest, {true, false}, {developerIDTest}},
        {"app store", appStoreTest, {false, true}, {developerIDTest, appStoreTest}},
        {"neither", "", {false, false}, {developerIDTest, appStoreTest}},
    };
    for (const auto& example : cases) {
        std::vector<std::string> asked;
        // The callback stands in for the check of the process and records each question. If the
        // developer ID test holds, the store test must not be asked; if neither holds, both are
        // asked and both flags stay false.
        const auto signing = RequirementSigning::measure([&](std::string_view requirement) {
            asked.emplace_back(requirement);
            return requirement == example.holds;
        });
        EXPECT_EQ(signing, example.signing) << example.kind;
        EXPECT_EQ(asked, example.asked) << example.kind;
    }
}

TEST(ClientRequirement, ALinuxBuildCarriesNoCertificatesAndPinsTheTeamOnly) {
    EXPECT_EQ(RequirementSigning::ofSelf(), RequirementSigning{});
    // Called without a signing, the function must give the same text as the "other" row above.
    EXPECT_EQ(clientRequirement("tech.tavrin.fenwarden"), base + " and " + team);
}

}  // namespace
}  // namespace fenwarden
