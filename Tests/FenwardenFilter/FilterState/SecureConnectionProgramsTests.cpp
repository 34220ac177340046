/*
 * Checks how programs become part of the secure connection: they are proposed, then decided as
 * allowed or ignored, and may later be forgotten or asked about again. A decision is stored under
 * the program's key together with its signer, and several tests present the same key under other
 * signers to see whether it still holds. They read the outcome from the returned state, the list
 * of programs, the log, the calls and the saved memory.json.
 */
#include <nlohmann/json.hpp>

#include "FilterStateFixture.h"
#include "Support/Numbered.h"
#include "Platform/Storage/Files.h"
#include "Platform/Data/JSON.h"

namespace fenwarden::testing {
namespace {

using testsupport::numbered;

using State = SecureConnectionApp::State;

class SecureConnectionProgramsTest : public FilterStateTest {
protected:
    void SetUp() override {
        FilterStateTest::SetUp();
        ownTeam = "OWNTEAM";
        state().setRulesChange([this] { note(calls, "rulesChange"); });
    }

    static AppIdentity program(std::optional<std::string> bundle, std::optional<std::string> signer,
                               std::optional<std::string> identifier = std::nullopt,
                               std::optional<std::string> path = std::nullopt) {
        AppIdentity identity;
        identity.bundle = std::move(bundle);
        identity.signer = std::move(signer);
        identity.identifier = std::move(identifier);
        identity.path = std::move(path);
        // A signer starting with code: and the signer apple name no team. For example, TEAM gives
        // the team TEAM, while code:A leaves it unset.
        if (identity.signer && !identity.signer->starts_with("code:") && *identity.signer != "apple") {
            identity.team = identity.signer;
        }
        return identity;
    }

    // The result is the decision in force, or nothing while the program is only proposed or its
    // signer does not fit. Here path comes last, whereas proposeClient takes it before the two
    // flags.
    std::optional<State> propose(const std::string& key, std::optional<std::string> signer, bool heldBack = false,
                                 std::optional<std::string> path = std::nullopt) {
        return state().proposeClient(key, signer, path, false, heldBack);
    }

    std::vector<std::string> keys(State wanted) {
        std::vector<std::string> found;
        for (const auto& app : state().secureConnectionApps()) {
            if (app.state == wanted) found.push_back(app.id);
        }
        return found;
    }

    size_t linesWith(const std::string& text) {
        size_t count = 0;
        for (const auto& message : logs.messages()) count += message == text;
        return count;
    }

    // Moving the clock by 1 s lets the pending save reach the file, so dates compared afterwards
    // must allow for that second. The file has to exist and be valid JSON by then, since both
    // results are dereferenced.
    nlohmann::json savedMemory() {
        time.advance(1);
        return *platform::parseJSON(*platform::readTextFile(folder / "memory.json"));
    }
};

TEST_F(SecureConnectionProgramsTest, AProposalKeepsItsFirstDateAndIsLoggedOnceMoreWhenHeldBack) {
    EXPECT_EQ(propose("com.vpn", "TEAM"), std::nullopt);
    time.advance(5);
    EXPECT_EQ(propose("com.vpn", "TEAM"), std::nullopt);
    EXPECT_EQ(propose("com.vpn", "TEAM", true), std::nullopt);
    EXPECT_EQ(propose("com.vpn", "TEAM", true), std::nullopt);
    EXPECT_EQ(linesWith("proposed as a program of the secure connection: com.vpn"), 1u);
    EXPECT_EQ(linesWith("held back as a program of the secure connection: com.vpn"), 1u);
    const auto memory = savedMemory();
    // The first proposal was 5 s before the repeats and savedMemory adds 1 s, hence 6 s before
    // now: repeating a proposal does not renew its date.
    EXPECT_EQ(memory["proposedClients"]["com.vpn"], time.clock().now().adding(-6).secondsSinceReference);
    EXPECT_EQ(memory["connectingClients"], nlohmann::json::array({"com.vpn"}));
    EXPECT_EQ(memory["clientTeams"]["com.vpn"], "TEAM");
    EXPECT_EQ(state().report().connectingApps, std::vector<std::string>{"com.vpn"});
}

// With first and p0 to p49 there are 51 proposals, one more than are kept, so the oldest goes
// together with its signer and path. A decided program is outside this count and keeps both.
TEST_F(SecureConnectionProgramsTest, TheFiftyFirstProposalDropsTheOldestWithItsSignerAndPath) {
    state().proposeClient("first", "code:1", "/opt/first", true, false);
    state().proposeClient("decided", "code:9", "/opt/decided", true, false);
    state().decide("decided", State::ignored);
    for (int index = 0; index < 50; ++index) {
        time.advance(1);
        propose(numbered("p", index), "code:x");
    }
    const auto proposed = keys(State::proposed);
    EXPECT_EQ(proposed.size(), 50u);
    EXPECT_EQ(proposed.front(), "p0");
    const auto memory = savedMemory();
    EXPECT_FALSE(memory["clientTeams"].contains("first"));
    EXPECT_FALSE(memory.contains("clientPaths") && memory["clientPaths"].contains("first"));
    EXPECT_EQ(memory["clientTeams"]["decided"], "code:9");
    EXPECT_EQ(memory["clientPaths"]["decided"], "/opt/decided");
}

TEST_F(SecureConnectionProgramsTest, AnAllowedProgramRebuiltUnderAnotherHashIsAskedAgain) {
    EXPECT_FALSE(state().clientDecision(program("com.vpn", "code:A"), true));
    state().decide("com.vpn", State::allowed);
    EXPECT_TRUE(state().clientDecision(program("com.vpn", "code:A"), true));
    EXPECT_FALSE(state().clientDecision(program("com.vpn", "code:A"), false));
    logs.clear();
    // For a program known by its hash, a new hash ends an allowed decision: it is forgotten first
    // and proposed second, which is the order of the log lines.
    EXPECT_FALSE(state().clientDecision(program("com.vpn", "code:B"), true));
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{
                                   "changed since it was allowed, asked about again: com.vpn",
                                   "program of the secure connection com.vpn: forgotten",
                                   "proposed as a program of the secure connection: com.vpn",
                               }));
    EXPECT_EQ(keys(State::proposed), std::vector<std::string>{"com.vpn"});
}

// A new hash costs an allowed program its decision, but not an ignored one, which only has its
// stored hash replaced.
TEST_F(SecureConnectionProgramsTest, AnIgnoredProgramRebuiltStaysIgnoredUnderItsNewHash) {
    propose("com.vpn", "code:A");
    state().decide("com.vpn", State::ignored);
    EXPECT_EQ(propose("com.vpn", "code:B"), State::ignored);
    EXPECT_EQ(savedMemory()["clientTeams"]["com.vpn"], "code:B");
}

// For a program signed by a team, another signer, apple or none gets no decision, but neither
// erases the stored one nor makes a new proposal. The first team finds it still allowed.
TEST_F(SecureConnectionProgramsTest, AnAllowedTeamProgramSeenOtherwiseIsNotAllowedButKept) {
    propose("com.vpn", "TEAM");
    state().decide("com.vpn", State::allowed);
    for (const std::optional<std::string>& other :
         {std::optional<std::string>("OTHER"), std::optional<std::string>("apple"), std::optional<std::string>()}) {
        EXPECT_EQ(propose("com.vpn", other), std::nullopt);
    }
    EXPECT_TRUE(keys(State::proposed).empty());
    EXPECT_EQ(propose("com.vpn", "TEAM"), State::allowed);
    EXPECT_TRUE(state().isAllowedClient("com.vpn"));
}

TEST_F(SecureConnectionProgramsTest, AProgramWithoutBundleTakesTheDecisionOfItsTeam) {
    propose("com.vpn", "TEAM");
    state().decide("com.vpn", State::allowed);
    propose("com.zzz", "TEAM");
    state().decide("com.zzz", State::ignored);
    // The smallest key of the team decides.
    EXPECT_TRUE(state().clientDecision(program(std::nullopt, "TEAM", "com.vpn.helper", "/opt/helper"), true));
    EXPECT_FALSE(state().clientDecision(program("com.vpn.app", "TEAM"), true));
    EXPECT_EQ(keys(State::proposed), std::vector<std::string>{"com.vpn.app"});
}

TEST_F(SecureConnectionProgramsTest, ProgramsOfTheOwnTeamOrWithoutKeyAreNeverProposed) {
    EXPECT_FALSE(state().clientDecision(program("com.own", "OWNTEAM"), true));
    EXPECT_EQ(state().clientState(program("com.own", "OWNTEAM")), std::nullopt);
    EXPECT_FALSE(state().clientDecision(program(std::nullopt, "code:A"), true));
    EXPECT_FALSE(state().clientDecision(std::nullopt, true));
    EXPECT_TRUE(state().secureConnectionApps().empty());
}

// Deciding proposed does not put the program back among the proposals: its decision, signer and
// held-back entry all go, and the list ends up empty.
TEST_F(SecureConnectionProgramsTest, DecidingProposedForgetsLikeNone) {
    propose("com.vpn", "TEAM", true);
    EXPECT_FALSE(state().hasClientDecision("com.vpn"));
    state().decide("com.vpn", State::allowed);
    EXPECT_TRUE(state().hasClientDecision("com.vpn"));
    state().decide("com.vpn", State::proposed);
    EXPECT_FALSE(state().hasClientDecision("com.vpn"));
    EXPECT_TRUE(logs.contains("program of the secure connection com.vpn: proposed"));
    EXPECT_TRUE(state().secureConnectionApps().empty());
    const auto memory = savedMemory();
    EXPECT_TRUE(memory["clientDecisions"].empty());
    EXPECT_FALSE(memory["clientTeams"].contains("com.vpn"));
    EXPECT_TRUE(memory["connectingClients"].empty());
}

TEST_F(SecureConnectionProgramsTest, ForgettingAProgramDropsItsTransportsAndRebuildsTheRules) {
    StateFolder::makeFolder(folder);
    ASSERT_TRUE(platform::writeFileAtomically(folder / "memory.json", R"({
        "clientDecisions": {"/opt/my vpn": "ignored", "other": "allowed"},
        "udpTransports": {"/opt/my vpn 10.0.0.1 1194": 1, "other 10.0.0.1 1194": 1},
        "vpnTransports": {"/opt/my vpn 10.0.0.2 443": 1, "/opt/my vpnx 10.0.0.3 443": 1}})"));
    // The next call of state() makes a new state that reads the file written above. The hook
    // belonged to the dropped state and has to be set again.
    dropState();
    state().setRulesChange([this] { note(calls, "rulesChange"); });
    calls.clear();
    // Transport keys are the program, a blank, the address, a blank and the port. The program here
    // contains a blank itself, and /opt/my vpnx begins with the same characters, so only entries
    // where a blank follows the whole program key may go.
    state().decide("/opt/my vpn", std::nullopt);
    EXPECT_EQ(calls, (Calls{"rulesChange", "recheck"}));
    const auto memory = savedMemory();
    EXPECT_EQ(memory["udpTransports"], nlohmann::json({{"other 10.0.0.1 1194", 1}}));
    EXPECT_EQ(memory["vpnTransports"], nlohmann::json({{"/opt/my vpnx 10.0.0.3 443", 1}}));
    EXPECT_FALSE(state().hasVPNTransport("/opt/my vpn 10.0.0.2 443"));
    EXPECT_TRUE(state().hasVPNTransport("/opt/my vpnx 10.0.0.3 443"));
    // Only the exact key counts, and only among the VPN transports.
    EXPECT_FALSE(state().hasVPNTransport("/opt/my vpnx 10.0.0.3 4430"));
    EXPECT_FALSE(state().hasVPNTransport("other 10.0.0.1 1194"));

    // No transports gone and an empty guard: only the held flows are asked again.
    calls.clear();
    state().decide("third", State::ignored);
    EXPECT_EQ(calls, (Calls{"recheck"}));
}

TEST_F(SecureConnectionProgramsTest, TheFirstAllowedProgramEndsTheWaitOfTheAllowList) {
    FilterConfig config;
    config.listMode = Policy::ListMode::allowlist;
    state().apply(config);
    EXPECT_TRUE(state().currentPolicy().listWaits);
    calls.clear();
    state().decide("com.vpn", State::allowed);
    EXPECT_EQ(calls, (Calls{"rulesChange", "recheck", "rulesChanged"}));
    EXPECT_FALSE(state().currentPolicy().listWaits);
    calls.clear();
    state().decide("com.vpn", State::ignored);
    EXPECT_EQ(calls, (Calls{"rulesChange", "recheck", "rulesChanged"}));
}

// com.late was proposed 1 s before com.early and so comes first. The decided ones are sorted by
// key, com.b before system:ABC, although adopted the other way round. The name is kept for the
// system: key and dropped for com.b.
TEST_F(SecureConnectionProgramsTest, TheListShowsProposalsOldestFirstThenDecisionsByKey) {
    state().adopt({{"system:ABC", State::allowed, std::nullopt, std::nullopt, "Office"},
                   {"com.b", State::ignored, "TEAMB", "/opt/b", "dropped"}});
    propose("com.late", "code:2");
    time.advance(1);
    propose("com.early", "code:1");
    const auto apps = state().secureConnectionApps();
    const std::vector<SecureConnectionApp> expected{
        {"com.late", State::proposed, "code:2", std::nullopt, std::nullopt},
        {"com.early", State::proposed, "code:1", std::nullopt, std::nullopt},
        {"com.b", State::ignored, "TEAMB", "/opt/b", std::nullopt},
        {"system:ABC", State::allowed, std::nullopt, std::nullopt, "Office"},
    };
    EXPECT_EQ(apps, expected);
}

TEST_F(SecureConnectionProgramsTest, AdoptingNeverOverwritesAndCountsWhatItTook) {
    propose("com.a", "TEAM", true);
    state().decide("com.kept", State::ignored);
    logs.clear();
    calls.clear();
    EXPECT_EQ(state().adopt({{"com.kept", State::allowed, std::nullopt, std::nullopt, std::nullopt},
                             {"com.p", State::proposed, std::nullopt, std::nullopt, std::nullopt}}), 0);
    EXPECT_TRUE(logs.messages().empty());
    EXPECT_TRUE(calls.empty());

    const std::vector<SecureConnectionApp> other{{"com.kept", State::allowed, std::nullopt, std::nullopt, std::nullopt},
                                                 {"com.a", State::allowed, "TEAM", std::nullopt, std::nullopt}};
    EXPECT_EQ(state().adopt(other), 1);
    EXPECT_TRUE(logs.contains("programs of the secure connection carried over: 1"));
    EXPECT_TRUE(keys(State::proposed).empty());
    EXPECT_TRUE(state().isAllowedClient("com.a"));
    EXPECT_FALSE(state().isAllowedClient("com.kept"));
}

// Reads another file without a state. The result is sorted by key and leaves out c, which is only
// proposed; a missing file or one that is not JSON gives an empty list.
TEST_F(SecureConnectionProgramsTest, DecidedAppsOfAnotherMemoryFile) {
    const auto other = scratch / "other.json";
    ASSERT_TRUE(platform::writeFileAtomically(other, R"({
        "clientDecisions": {"b": "allowed", "a": "ignored"}, "clientTeams": {"a": "T"},
        "nativeNames": {"b": "B"}, "proposedClients": {"c": 1}})"));
    EXPECT_EQ(FilterState::decidedApps(other),
              (std::vector<SecureConnectionApp>{{"a", State::ignored, "T", std::nullopt, std::nullopt},
                                                {"b", State::allowed, std::nullopt, std::nullopt, "B"}}));
    EXPECT_TRUE(FilterState::decidedApps(scratch / "missing.json").empty());
    ASSERT_TRUE(platform::writeFileAtomically(other, "nonsense"));
    EXPECT_TRUE(FilterState::decidedApps(other).empty());
}

// Held-back programs stand with the latest first, so com.plain precedes com.client, while
// proposals stand oldest first. Only com.client and com.owner are asked about: one is a held-back
// VPN client, the other owns a tunnel; com.plain is held back but neither.
TEST_F(SecureConnectionProgramsTest, AHeldBackVPNClientAsksFirst) {
    tunnelOwners.owners = {TunnelOwners::Owner{7, "com.owner", "T", std::nullopt, std::nullopt, "T"}};
    route = "tun0";
    propose("com.owner", "T");
    time.advance(1);
    AppIdentity client = program("com.client", "CLIENTTEAM");
    client.isTunnelProvider = true;
    EXPECT_EQ(state().clientState(client), std::nullopt);
    time.advance(1);
    EXPECT_EQ(state().clientState(program("com.plain", "PLAIN")), std::nullopt);
    const auto report = state().report();
    EXPECT_EQ(report.proposedApps, (std::vector<std::string>{"com.owner", "com.client", "com.plain"}));
    EXPECT_EQ(report.connectingApps, (std::vector<std::string>{"com.plain", "com.client"}));
    EXPECT_EQ(report.askingApps, (std::vector<std::string>{"com.client", "com.owner"}));

    // A program both held back and owning a tunnel shows once, first.
    tunnelOwners.owners.push_back(TunnelOwners::Owner{8, "com.client", "CLIENTTEAM", std::nullopt, std::nullopt,
                                                      std::nullopt});
    EXPECT_EQ(state().report().askingApps, (std::vector<std::string>{"com.client", "com.owner"}));
}

// Carrying a tunnel provider makes a VPN client, unless the program is marked isApple. What is
// learned is remembered: plain, which carries none, counts afterwards too.
TEST_F(SecureConnectionProgramsTest, WhatMakesAVPNClient) {
    AppIdentity plain = program("com.plain", "PLAIN");
    EXPECT_FALSE(state().isClientApp(plain));
    AppIdentity carrying = plain;
    carrying.appCarriesTunnelProvider = true;
    EXPECT_TRUE(state().isClientApp(carrying));
    AppIdentity system = carrying;
    system.isApple = true;
    EXPECT_FALSE(state().isClientApp(system));
    state().learnVPNClient(carrying);
    EXPECT_TRUE(state().isClientApp(plain));
    EXPECT_FALSE(state().isClientApp(program("com.own", "OWNTEAM")));
}

// A provider with team and bundle gives two lines, one for each; learning it a second time gives
// none. Without a bundle the line names the team instead.
TEST_F(SecureConnectionProgramsTest, LearningVPNClientsLogsEachFactOnce) {
    AppIdentity provider = program("com.vpn", "TEAM");
    provider.isTunnelProvider = true;
    state().learnVPNClient(provider);
    state().learnVPNClient(provider);
    state().learnVPNClient(program(std::nullopt, "LONE"));
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{"VPN client team TEAM", "VPN client: com.vpn",
                                                          "VPN client: team LONE"}));
}

// The own team's holder is in neither the log line nor the proposals. While the add-on yields,
// holders are recorded but not proposed; once it stops, the same list brings the proposals. The
// second holder has no bundle, so the log names its team and the proposal uses its identifier.
TEST_F(SecureConnectionProgramsTest, TunnelHoldersAreRecordedAndProposedUnlessTheAddOnYields) {
    const std::vector<TunnelOwners::Owner> owners{
        {1, "com.vpn", "TEAM", std::nullopt, std::nullopt, "TEAM"},
        {2, std::nullopt, "LONE", "lone.daemon", "/usr/sbin/lone", "LONE"},
        {3, "com.own", "OWNTEAM", std::nullopt, std::nullopt, "OWNTEAM"},
    };
    addOn->yielding = true;
    state().noteTunnelHolders(owners);
    EXPECT_TRUE(keys(State::proposed).empty());
    EXPECT_TRUE(logs.contains("VPN client holding a tunnel: com.vpn, team LONE"));
    addOn->yielding = false;
    state().noteTunnelHolders(owners);
    EXPECT_EQ(keys(State::proposed), (std::vector<std::string>{"com.vpn", "lone.daemon"}));
    EXPECT_EQ(savedMemory()["clientPaths"]["lone.daemon"], "/usr/sbin/lone");
}

}  // namespace
}  // namespace fenwarden::testing
