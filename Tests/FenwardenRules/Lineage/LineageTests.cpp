/*
 * Checks how a denied launcher passes its denial to the programs it starts. A policy gets a
 * program and the chain of its launchers, nearest first, and answers with the denied entry that
 * applies and how many steps up the launcher stands. Entries are matched by identifier or bundle,
 * and exceptions can lift one entry for a program or for a launcher between the two. The last test
 * covers the JSON forms of the records that carry these results and queries.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FenwardenRules/Lineage/LaunchedProgram.h"
#include "FenwardenRules/Policy/Policy.h"

using namespace fenwarden;

namespace {

Forebear identified(const char* identifier) { return Forebear{identifier, std::nullopt}; }

// A terminal whose denial passes to what it launches.
Policy terminalPolicy() {
    Policy policy;
    policy.mode = Policy::Mode::enforce;
    // Only the terminal appears in both sets. The other entry is denied but passes nothing on, as
    // inheritance needs the entry in inheritDenied as well.
    policy.deniedApps = {"com.example.terminal", "com.example.other"};
    policy.inheritDenied = {"com.example.terminal"};
    return policy;
}

}  // namespace

TEST(Lineage, FitsByIdentifierOrBundle) {
    // An entry fits a name that equals it or continues it after a dot: com.example fits
    // com.example.tool but not com.examples, and com.exam does not fit com.example.tool. Case
    // matters, either the identifier or the bundle is enough, and a forebear with neither fits
    // nothing.
    struct Case {
        Forebear forebear;
        const char* entry;
        bool fits;
    } cases[] = {
        {identified("com.example.tool"), "com.example.tool", true},
        {identified("com.example.tool"), "com.example", true},
        {identified("com.example.tool"), "com.exam", false},
        {identified("com.example.tool"), "com.example.tool.x", false},
        {identified("com.examples"), "com.example", false},
        {Forebear{std::nullopt, "com.example.app"}, "com.example.app", true},
        {Forebear{"x", "com.example.app.agent"}, "com.example.app", true},
        {Forebear{"Com.Example.Tool", std::nullopt}, "com.example.tool", false},
        {Forebear{}, "com.example", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Policy::fits(c.forebear, c.entry), c.fits)
            << c.forebear.identifier.value_or("-") << "/" << c.forebear.bundle.value_or("-") << " " << c.entry;
    }
    // The bundle goes before the identifier as the key, and a forebear with neither has none.
    EXPECT_EQ(Forebear({"id", "bundle"}).key(), "bundle");
    EXPECT_EQ(Forebear({"id", std::nullopt}).key(), "id");
    EXPECT_EQ(Forebear().key(), std::nullopt);
}

TEST(Lineage, RulesApplyOnlyWhenConfigured) {
    const Forebear program = identified("com.example.child");
    const std::vector<Forebear> chain{identified("com.example.terminal")};
    Policy policy = terminalPolicy();
    EXPECT_TRUE(policy.inherits());
    // The number is the distance: 1 stands for the first launcher in the chain, which started the
    // program itself.
    EXPECT_EQ(policy.inheritedRule(program, chain), (InheritedRule{"com.example.terminal", 1}));
    // Without launchers there is nobody to inherit a denial from.
    EXPECT_EQ(policy.inheritedRule(program, {}), std::nullopt);

    // Each copy removes one condition from a policy that otherwise applies: the mode, the list
    // mode, the inheriting entries, or the match between those entries and the denied ones. An
    // inheriting entry that is not itself denied counts for nothing.
    Policy off = terminalPolicy();
    off.mode = Policy::Mode::off;
    Policy unconfigured = terminalPolicy();
    unconfigured.listMode.reset();
    Policy noInheritance = terminalPolicy();
    noInheritance.inheritDenied.clear();
    Policy notDenied = terminalPolicy();
    notDenied.inheritDenied = {"com.example.elsewhere"};
    for (const Policy* without : {&off, &unconfigured, &noInheritance, &notDenied}) {
        EXPECT_FALSE(without->inherits());
        EXPECT_EQ(without->inheritedRule(program, chain), std::nullopt);
    }
}

TEST(Lineage, NearestDeniedLauncherWinsAndExceptionsCountBelowIt) {
    const Forebear program = identified("com.example.child");
    const Forebear shell = identified("org.shell");
    const Forebear terminal = identified("com.example.terminal");
    const Forebear launchd = identified("system.launcher");
    // Runs from the nearest launcher outward: the shell is at distance 1, the terminal at 2.
    const std::vector<Forebear> chain{shell, terminal, launchd};

    Policy policy = terminalPolicy();
    EXPECT_EQ(policy.inheritedRule(program, chain), (InheritedRule{"com.example.terminal", 2}));

    // The shell itself fits an active entry: it is nearer.
    Policy shellDenied = terminalPolicy();
    shellDenied.deniedApps.insert("org.shell");
    shellDenied.inheritDenied.insert("org.shell");
    EXPECT_EQ(shellDenied.inheritedRule(program, chain), (InheritedRule{"org.shell", 1}));

    // An exception lifts the entry only if it fits the program or a launcher nearer than the
    // denied one. The denied launcher itself and those above it do not count, so for the terminal
    // at distance 2 only the child and the shell can free the program.
    struct Case {
        const char* exception;
        std::optional<InheritedRule> rule;
    } cases[] = {
        {"com.example.child", std::nullopt},                              // the program itself
        {"org.shell", std::nullopt},                                      // a launcher in between
        {"com.example", std::nullopt},                                    // fits the program by prefix
        {"com.example.terminal", InheritedRule{"com.example.terminal", 2}},  // the launcher frees nothing
        {"system.launcher", InheritedRule{"com.example.terminal", 2}},       // beyond the launcher
    };
    for (const auto& c : cases) {
        Policy excepted = terminalPolicy();
        excepted.inheritDeniedExcept["com.example.terminal"] = {c.exception};
        EXPECT_EQ(excepted.inheritedRule(program, chain), c.rule) << c.exception;
    }
}

TEST(Lineage, EntriesFittingOneLauncherGoInTextOrder) {
    Policy policy;
    // The sets sort their entries, so "com.example" comes before the longer "com.example.app"
    // whatever the order here. Both fit the one launcher, so distance cannot decide between them.
    policy.deniedApps = {"com.example.app", "com.example"};
    policy.inheritDenied = {"com.example.app", "com.example"};
    const std::vector<Forebear> chain{identified("com.example.app")};
    EXPECT_EQ(policy.inheritedRule(identified("child"), chain), (InheritedRule{"com.example", 1}));
    // When the first entry is lifted the next one fitting the same launcher answers.
    policy.inheritDeniedExcept["com.example"] = {"child"};
    // The exception is stored under "com.example" and lifts that entry alone.
    EXPECT_EQ(policy.inheritedRule(identified("child"), chain), (InheritedRule{"com.example.app", 1}));
}

TEST(Lineage, RecordsAsJSON) {
    // Both fields are optional, so an empty object is a valid forebear. A null counts as absent,
    // but a value of the wrong type refuses the record.
    EXPECT_EQ(Forebear::fromJSON(nlohmann::json::object()), Forebear{});
    EXPECT_EQ(Forebear::fromJSON(nlohmann::json{{"identifier", "a"}, {"bundle", nullptr}}), identified("a"));
    EXPECT_EQ(Forebear::fromJSON(nlohmann::json{{"identifier", 1}}), std::nullopt);
    EXPECT_EQ(nlohmann::json(identified("a")).dump(), R"({"identifier":"a"})");

    LaunchedProgram launched{identified("child"), "/usr/bin/child", "com.example.terminal",
                             Forebear{std::nullopt, "com.example.terminal"}, "excepted"};
    nlohmann::ordered_json ordered = launched;
    EXPECT_EQ(ordered.dump(),
              R"({"program":{"identifier":"child"},"file":"/usr/bin/child","entry":"com.example.terminal",)"
              R"("launchedBy":{"bundle":"com.example.terminal"},"exempt":"excepted"})");
    EXPECT_EQ(LaunchedProgram::fromJSON(nlohmann::json(launched)), launched);
    launched.file.reset();
    launched.exempt.reset();
    // Only program, entry and launchedBy remain; the two optional fields leave no key behind.
    EXPECT_EQ(nlohmann::json(launched).size(), 3u);
    EXPECT_EQ(LaunchedProgram::fromJSON(nlohmann::json(launched)), launched);
    // The launchedBy key is missing, and unlike file and exempt it is required.
    EXPECT_EQ(LaunchedProgram::fromJSON(nlohmann::json{{"program", nlohmann::json::object()}, {"entry", "e"}}),
              std::nullopt);

    LaunchedQuery query{{"com.example.terminal"}, {{"com.example.terminal", {"org.shell"}}}};
    EXPECT_EQ(LaunchedQuery::fromJSON(nlohmann::json(query)), query);
    // The except key is required even when there are no exceptions to give, and each entry in it
    // must map to a list of names.
    EXPECT_EQ(LaunchedQuery::fromJSON(nlohmann::json{{"entries", {"a"}}}), std::nullopt);
    EXPECT_EQ(LaunchedQuery::fromJSON(nlohmann::json{{"entries", {"a"}}, {"except", {{"a", "b"}}}}), std::nullopt);
}
