/*
 * Checks which program identities a textual code requirement admits. Small builders make the
 * identities, and one table pairs requirement texts with an identity and the expected answer, so
 * parsing and evaluation are tested through the same call. A second test looks at parsing alone,
 * because admits answers false both for a text that does not parse and for one that parses but
 * does not hold.
 */
#include "Platform/Identity/CodeRequirement.h"

#include <string>

#include <gtest/gtest.h>

using platform::CodeIdentity;
using platform::CodeRequirement;

namespace {

// Leaves identifier and team unset, so a clause such as identifier "x" fails for this program. The
// two precedence rows of the table depend on that.
CodeIdentity systemProgram() {
    CodeIdentity identity;
    identity.path = "/usr/bin/ssh";
    identity.signer = "apple";
    identity.isApple = true;
    identity.onlyRootCanChange = true;
    return identity;
}

// The signer repeats the team. The team is copied first and moved second; in the other order the
// copy would be taken from a moved-from string.
CodeIdentity projectProgram(std::string identifier, std::string team = "FENWARDEN") {
    CodeIdentity identity;
    identity.path = "/opt/fenwarden/fenwarden";
    identity.identifier = std::move(identifier);
    identity.team = team;
    identity.signer = std::move(team);
    identity.onlyRootCanChange = true;
    return identity;
}

// Root-owned, but neither a system program nor one of this project's.
CodeIdentity rootInstalledProgram() {
    CodeIdentity identity;
    identity.path = "/opt/tool/tool";
    identity.signer = "file:00";
    identity.onlyRootCanChange = true;
    return identity;
}

// Has the same signer as the root-installed program but leaves onlyRootCanChange unset. The table
// expects that difference alone to decide anchor apple generic.
CodeIdentity userProgram() {
    CodeIdentity identity;
    identity.path = "/home/user/fenwarden";
    identity.signer = "file:00";
    return identity;
}

// The requirement the daemon sets for its clients in a build that is neither
// Developer ID nor App Store signed.
const std::string clientRequirement =
    "anchor apple generic and identifier \"tech.tavrin.fenwarden\" and certificate leaf[subject.OU] = \"FENWARDEN\"";
// Adds certificate field clauses to the identifier and team. The table expects a refusal even
// where identifier and team both match, so the field clauses must not be skipped as unknown.
const std::string developerIDRequirement =
    "anchor apple generic and identifier \"tech.tavrin.fenwarden\" and certificate "
    "1[field.1.2.840.113635.100.6.2.6] and certificate leaf[field.1.2.840.113635.100.6.1.13] and certificate "
    "leaf[subject.OU] = \"FENWARDEN\"";
const std::string appStoreRequirement =
    "anchor apple generic and identifier \"tech.tavrin.fenwarden\" and certificate "
    "leaf[field.1.2.840.113635.100.6.1.9]";
// The parentheses are needed because and binds tighter than or. Without them the field clause
// would stand as an alternative of its own, free of the anchor clause.
const std::string teamOrAppStore =
    "anchor apple generic and (certificate leaf[subject.OU] = \"FENWARDEN\" or certificate "
    "leaf[field.1.2.840.113635.100.6.1.9])";

struct Case {
    const char* name;
    std::string text;
    CodeIdentity identity;
    bool admitted;
};

TEST(CodeRequirementTest, AdmitsByTable) {
    // In the precedence rows the system program meets both anchor clauses but not the identifier.
    // Without parentheses the text reads as true or (true and false), which admits; with them it
    // reads as (true or true) and false, which refuses.
    const Case cases[] = {
        {"system program, anchor apple", "anchor apple", systemProgram(), true},
        {"project program, anchor apple", "anchor apple", projectProgram("tech.tavrin.fenwarden"), false},
        {"root-installed program, anchor apple", "anchor apple", rootInstalledProgram(), false},
        {"system program, generic", "anchor apple generic", systemProgram(), true},
        {"root-installed program, generic", "anchor apple generic", rootInstalledProgram(), true},
        {"user program, generic", "anchor apple generic", userProgram(), false},
        {"the application", clientRequirement, projectProgram("tech.tavrin.fenwarden"), true},
        {"another identifier", clientRequirement, projectProgram("tech.tavrin.other"), false},
        {"another team", clientRequirement, projectProgram("tech.tavrin.fenwarden", "OTHERTEAM"), false},
        {"identifier without team", clientRequirement, [] {
             // Only the identifier is filled in, so the missing team is what must refuse this
             // program.
             auto identity = rootInstalledProgram();
             identity.identifier = "tech.tavrin.fenwarden";
             return identity;
         }(), false},
        {"user program claiming all", clientRequirement, [] {
             // Identifier and team both match here, so the refusal can come only from the cleared
             // flag.
             auto identity = projectProgram("tech.tavrin.fenwarden");
             identity.onlyRootCanChange = false;
             return identity;
         }(), false},
        {"Developer ID holds for nothing", developerIDRequirement, projectProgram("tech.tavrin.fenwarden"), false},
        {"App Store holds for nothing", appStoreRequirement, projectProgram("tech.tavrin.fenwarden"), false},
        {"team or App Store", teamOrAppStore, projectProgram("x"), true},
        {"or binds looser than and", "anchor apple or anchor apple generic and identifier \"x\"", systemProgram(),
         true},
        {"parentheses group first", "(anchor apple or anchor apple generic) and identifier \"x\"", systemProgram(),
         false},
        {"unquoted identifier", "identifier tech.tavrin.fenwarden", projectProgram("tech.tavrin.fenwarden"), true},
        {"identifier with equals", "identifier = \"tech.tavrin.fenwarden\"", projectProgram("tech.tavrin.fenwarden"),
         true},
        {"escaped quote", "identifier \"a\\\"b\"", projectProgram("a\"b"), true},
        {"exists clause", "certificate leaf[field.1.2.840.113635.100.6.1.9] exists", systemProgram(), false},
        {"does not parse: empty", "", systemProgram(), false},
        {"does not parse: unknown clause", "anchor trusted", systemProgram(), false},
        {"does not parse: dangling and", "anchor apple and", systemProgram(), false},
        {"does not parse: unclosed parenthesis", "(anchor apple", systemProgram(), false},
        {"does not parse: unterminated text", "identifier \"abc", projectProgram("abc"), false},
        {"does not parse: negation", "!anchor apple", userProgram(), false},
        {"does not parse: bad key", "certificate leaf[issuer] = \"x\"", systemProgram(), false},
        {"does not parse: bad field", "certificate 1[field.1..2]", systemProgram(), false},
        {"does not parse: trailing words", "anchor apple generic identifier \"x\"", systemProgram(), false},
        {"does not parse: nested too deep", std::string(100, '(') + "anchor apple" + std::string(100, ')'),
         systemProgram(), false},
    };
    for (const auto& entry : cases)
        EXPECT_EQ(CodeRequirement::admits(entry.text, entry.identity), entry.admitted) << entry.name;
}

TEST(CodeRequirementTest, ParseAnswersEmptyOnlyForTextsThatDoNotParse) {
    // No row of the table meets this requirement, yet it must parse: never holding is different
    // from being malformed.
    EXPECT_TRUE(CodeRequirement::parse(developerIDRequirement));
    // Three levels of parentheses are accepted, while the hundred in the table are refused as too
    // deep.
    EXPECT_TRUE(CodeRequirement::parse("(((anchor apple)))"));
    EXPECT_FALSE(CodeRequirement::parse("anchor apple or"));
    EXPECT_FALSE(CodeRequirement::parse("identifier"));
    // The result is dereferenced unchecked, so this line relies on the text parsing. The parsed
    // requirement must give back its source text unchanged.
    EXPECT_EQ(CodeRequirement::parse(clientRequirement)->text(), clientRequirement);
}

}  // namespace
