/*
 * Checks how DNS lookups are handled: which flows count as lookups, who is asking, whether the
 * lookup passes, and what is learned from the answers. The fixture builds Lookups from a set of
 * callbacks that read and write the fixture's own fields, so a test arranges a field, makes a call
 * and then compares what was recorded. Each call of lookups() makes a new object, so whatever must
 * last between two calls, such as asked questions and noted aliases, lives in the fixture. Small
 * helpers build DNS messages byte by byte, as well as flows and program identities.
 */
#include "FenwardenFilter/NetworkWatch/Lookups.h"

#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "FenwardenFilter/FilterBase/FilterAddOn.h"
#include "FenwardenFilter/NetworkWatch/AskedQuestions.h"
#include "FenwardenRules/Wire/DNSMessage.h"
#include "Platform/Logging/LogCapture.h"
#include "Platform/Processes/AuditToken.h"

using fenwarden::AppIdentity;
using fenwarden::FilterEvent;
using fenwarden::Lookups;
using fenwarden::Policy;
using fenwarden::SharedSiteList;
using fenwarden::SiteList;
using Beside = fenwarden::Lookups::Beside;

namespace {

// DNS messages as the wire carries them.
platform::Bytes dnsName(std::string_view dotted) {
    // Each label is preceded by its length and a zero byte ends the name, so "a.example" becomes
    // 1, "a", 7, "example", 0. Labels must stay within 63 bytes, since DNS uses the top two bits
    // of the length byte for other purposes.
    platform::Bytes out;
    size_t start = 0;
    while (start < dotted.size()) {
        size_t end = dotted.find('.', start);
        if (end == std::string_view::npos) end = dotted.size();
        out.push_back(uint8_t(end - start));
        out.insert(out.end(), dotted.begin() + ptrdiff_t(start), dotted.begin() + ptrdiff_t(end));
        start = end + 1;
    }
    out.push_back(0);
    return out;
}

// High byte first, as DNS wants: 0x8180 goes out as 0x81, 0x80.
void append16(platform::Bytes& out, uint16_t value) {
    out.push_back(uint8_t(value >> 8));
    out.push_back(uint8_t(value));
}

// Builds a query or a response with one question. With an alias, the first answer points the asked
// name to the alias and the address records belong to the alias. Names are written out in full
// each time, without compression pointers.
platform::Bytes message(bool response, std::string_view asked, const std::vector<std::array<uint8_t, 4>>& addresses = {},
                        std::optional<std::string_view> alias = std::nullopt) {
    platform::Bytes out;
    append16(out, 0x4242);
    // The top bit of the flags word tells a response from a query.
    append16(out, response ? 0x8180 : 0x0100);
    append16(out, 1);
    // The alias is an answer record too, so one address with an alias gives a count of 2. A count
    // that differs from the records written below would make the message unreadable or cut it
    // short.
    append16(out, uint16_t(addresses.size() + (alias ? 1 : 0)));
    append16(out, 0);
    append16(out, 0);
    const auto question = dnsName(asked);
    out.insert(out.end(), question.begin(), question.end());
    append16(out, 1);
    append16(out, 1);
    const auto owner = dnsName(asked);
    if (alias) {
        out.insert(out.end(), owner.begin(), owner.end());
        // Type 5 is a CNAME record. Class, the two halves of the lifetime and the data length
        // follow in that fixed order.
        append16(out, 5);
        append16(out, 1);
        append16(out, 0);
        append16(out, 300);
        const auto target = dnsName(*alias);
        append16(out, uint16_t(target.size()));
        out.insert(out.end(), target.begin(), target.end());
    }
    for (const auto& address : addresses) {
        // A reader has to follow the alias from the asked name to reach the address, which is what
        // the learning test relies on.
        const auto holder = dnsName(alias ? *alias : asked);
        out.insert(out.end(), holder.begin(), holder.end());
        append16(out, 1);
        append16(out, 1);
        append16(out, 0);
        append16(out, 300);
        append16(out, 4);
        out.insert(out.end(), address.begin(), address.end());
    }
    return out;
}

// DNS over TCP puts a two-byte length before each message. Bytes framed here go with `true` as the
// flag of name(), noteQuestion() and learn(); bare messages go with `false`.
platform::Bytes overTCP(const platform::Bytes& bytes) {
    platform::Bytes out;
    append16(out, uint16_t(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

// Refuses discovery for a single server and keeps each answer handed to it, so a test sees both
// its say in a refusal and what reached it. Clearing `reads` shows that its refusal counts only
// while it reads answers.
class DiscoveryAddOn : public fenwarden::FilterAddOn {
public:
    bool readsAnswers() const override { return reads; }
    bool refusesDiscovery(const std::string& server) override { return server == "192.0.2.53"; }
    void answered(const fenwarden::DNSMessage& message) override { answers.push_back(message); }
    bool reads = true;
    std::vector<fenwarden::DNSMessage> answers;
};

class LookupsTest : public ::testing::Test {
protected:
    // The callbacks capture the fixture, not the local `fakes`, so they stay valid after the
    // return. Most read a field at the time of the call, so a test may change it between two
    // calls.
    Lookups lookups() {
        Lookups::Services fakes;
        fakes.policy = [this] { return policy; };
        fakes.blocks = [this] { return blocks; };
        fakes.addOn = [this] { return addOn; };
        // Adds to `calls`, as do three other callbacks, so that a test can compare the order in
        // which they were consulted. The text also tells whether the asker was taken for a tunnel
        // app.
        fakes.clientDecision = [this](const AppIdentity& app, bool tunnelApp) {
            calls.push_back(std::string("decision") + (tunnelApp ? " of a tunnel app" : ""));
            return builders.contains(app.key().value_or("?"));
        };
        fakes.askClientState = [this](const AppIdentity& app) { asked.push_back(app.key().value_or("?")); };
        fakes.isRecordedTunnelApp = [](const AppIdentity&) { return false; };
        fakes.hasVPNTransport = [](const std::string&) { return false; };
        fakes.isKnownClient = [](const std::string&) { return false; };
        fakes.holdsTunnel = [this](const AppIdentity& app) { return tunnelHolders.contains(app.key().value_or("?")); };
        fakes.ownTeam = [] { return std::optional<std::string>("FENWARDEN"); };
        // Finds the program by the process id inside the token. A missing token or an unknown id
        // gives an empty identity, which the recording callbacks write down as "?".
        fakes.identify = [this](const std::optional<platform::Bytes>& token) {
            const auto pid = token ? platform::AuditToken::processID(*token) : std::nullopt;
            const auto found = pid ? processes.find(*pid) : processes.end();
            return found == processes.end() ? AppIdentity{} : found->second;
        };
        // Notes the sender on every call, and gives up the flow's app token only when the test has
        // set `separateTokens`.
        fakes.separateAppToken = [this](const platform::NEFilterSocketFlow& flow, const AppIdentity& sender) {
            senders.push_back(sender.path.value_or("?"));
            return separateTokens ? flow.sourceAppAuditToken() : std::nullopt;
        };
        // The process id goes into the launcher's name, so a test can tell whose lineage was read:
        // id 10 gives "launcher-of-10".
        fakes.forebears = [this](platform::ByteSpan token) {
            const auto pid = platform::AuditToken::processID(token).value_or(-1);
            calls.push_back("forebears of " + std::to_string(pid));
            return std::vector<fenwarden::Forebear>{{"launcher-of-" + std::to_string(pid), std::nullopt}};
        };
        fakes.inherits = [this] {
            calls.push_back("inherits");
            return inherits;
        };
        fakes.isAllowedClient = [this](const std::string& key) {
            calls.push_back("allowed " + key);
            return allowedClients.contains(key);
        };
        fakes.isRecentAlias = [this](const std::string& name) { return aliases.contains(name); };
        fakes.noteAliases = [this](const std::vector<std::string>& names) { aliases.insert(names.begin(), names.end()); };
        fakes.noteSignInBlocked = [this] { ++signInMarks; };
        fakes.noteLookupPast = [this] { ++lookupsPast; };
        fakes.rememberEvent = [this](const FilterEvent& event) { recent.push_back(event); };
        fakes.appendToBlockLog = [this](const FilterEvent& event) { blockLog.push_back(event); };
        fakes.isSignInCheck = [](const AppIdentity&, const AppIdentity&) { return false; };
        fakes.isServer = [](const std::string& address) { return address == "10.0.0.53"; };
        fakes.isGlobalServer = [](const std::string& address) { return address == "10.0.0.53"; };
        fakes.defaultIsTunnel = [this] { return tunnelDefault; };
        // Fixed at 100, so the default `uptime` of 200 lies well past the settling time; only the
        // test of that limit moves closer.
        fakes.tunnelsChangedAt = [] { return 100.0; };
        fakes.uptime = [this] { return uptime; };
        fakes.now = [this] { return now; };
        // Questions go through a real AskedQuestions, so learning depends on its own matching of
        // flow, message and time and not on a canned reply.
        fakes.noteAsked = [this](const fenwarden::DNSMessage& message, const platform::UUID& flow, platform::Date at) {
            questions.note(message, flow, at);
        };
        fakes.answered = [this](const fenwarden::DNSMessage& message, const platform::UUID& flow, platform::Date at) {
            return questions.answered(message, flow, at);
        };
        // Adds one pair for each address and drops no duplicates, so the size of `learned` shows
        // how often something was learned.
        fakes.rememberNames = [this](const std::vector<std::string>& addresses, const std::string& name) {
            for (const auto& address : addresses) learned.emplace_back(address, name);
        };
        return Lookups(fakes, platform::Logger("tech.tavrin.fenwarden", "filter"));
    }

    // Only the start is compared, because the log line goes on with the details of the lookup.
    bool logged(std::string_view start) const {
        const auto lines = logs.messages();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(start); });
    }

    // An ordinary user's program by default. `system` alone makes it one of the system's, and the
    // user id of 1000 keeps it from counting as a root program until a test sets it to 0.
    static AppIdentity program(const char* identifier, bool system = false) {
        AppIdentity identity;
        identity.identifier = identifier;
        identity.path = std::string("/opt/") + identifier;
        identity.isApple = system;
        identity.euid = 1000;
        return identity;
    }

    platform::LogCapture logs;
    // Enforces a white list that holds only listed.example and denies the program "denied". Names
    // such as ads.example are therefore blocked for everyone unless a test changes `blocks` or the
    // policy.
    Policy policy = Policy(Policy::Mode::enforce, Policy::ListMode::allowlist, SharedSiteList(SiteList("listed.example")),
                           SharedSiteList(), {"denied"}, SharedSiteList(), true, true, true, {});
    bool blocks = true;
    // Shared, so that a test can reset it and try the case of no add-on.
    std::shared_ptr<DiscoveryAddOn> addOn = std::make_shared<DiscoveryAddOn>();
    std::set<std::string> aliases;
    int signInMarks = 0;
    int lookupsPast = 0;
    std::vector<FilterEvent> recent;
    std::vector<FilterEvent> blockLog;
    std::vector<std::string> asked;
    bool tunnelDefault = true;
    double uptime = 200;
    platform::Date now{725846400};
    fenwarden::AskedQuestions questions;
    std::vector<std::pair<std::string, std::string>> learned;
    // Who asks: processes by id, and what the asker read.
    std::map<int32_t, AppIdentity> processes;
    bool separateTokens = false;
    bool inherits = true;
    std::set<std::string> allowedClients;
    // Keys of the programs for which clientDecision says yes.
    std::set<std::string> builders;
    std::set<std::string> tunnelHolders;
    std::vector<std::string> senders;
    std::vector<std::string> calls;
};

// Either token may be left out. The ids are the keys under which a test places its programs in
// `processes`.
std::shared_ptr<platform::NEFilterSocketFlow> flowFrom(std::optional<int32_t> app, std::optional<int32_t> process) {
    platform::NEFilterSocketFlow::Facts facts;
    if (app) facts.sourceAppAuditToken = platform::AuditToken::make(501, *app, 1);
    if (process) facts.sourceProcessAuditToken = platform::AuditToken::make(501, *process, 1);
    return std::make_shared<platform::NEFilterSocketFlow>(facts);
}

// The port is compared as text, so "053" does not count as 53. The whole 127 range and ::1 stay
// out, even though the callback given here would vouch for the process.
TEST_F(LookupsTest, OnlyPort53BeyondTheLoopbackIsALookup) {
    struct Row {
        const char* host;
        const char* port;
    } rows[] = {{"127.0.0.1", "53"}, {"127.8.8.8", "53"}, {"::1", "53"}, {"8.8.8.8", "5353"}, {"8.8.8.8", "853"},
                {"8.8.8.8", "053"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.host) + " " + row.port);
        EXPECT_FALSE(lookups().isLookup(row.host, row.port, policy, [] { return true; }));
    }
    bool resolverAsked = false;
    EXPECT_TRUE(lookups().isSystemServer("10.0.0.53", [&] { return resolverAsked = true; }));
    EXPECT_FALSE(resolverAsked) << "a known server needs no look at the process";
    // For an address that is no known server the callback decides, and here it says no.
    EXPECT_FALSE(lookups().isSystemServer("10.9.9.9", [] { return false; }));
    EXPECT_TRUE(Lookups::isSystemResolver(program("systemd-resolved", true)));
    // The name alone does not make a resolver; the program has to be the system's own as well.
    EXPECT_FALSE(Lookups::isSystemResolver(program("systemd-resolved", false)));
}

TEST_F(LookupsTest, DiscoveryOfAnEncryptedResolverIsRefusedInAnyWriting) {
    for (const char* name : {"_dns.resolver.arpa", "_DNS.Resolver.ARPA", "_dns.resolver.arpa."}) {
        SCOPED_TRACE(name);
        // Cleared for each spelling, so that each has to produce its own log line.
        logs.clear();
        EXPECT_TRUE(lookups().refusesDiscovery(name, "192.0.2.53"));
        EXPECT_TRUE(logs.contains("discovery of an encrypted resolver refused: its answers are read for the routes"));
    }
    // Case and a single final dot are ignored, but a second dot makes it another name. The checks
    // that follow take away one condition at a time: the server, the name, the reading of answers
    // and the add-on itself.
    EXPECT_FALSE(lookups().refusesDiscovery("_dns.resolver.arpa..", "192.0.2.53"));
    EXPECT_FALSE(lookups().refusesDiscovery("_dns.resolver.arpa", "192.0.2.54"));
    EXPECT_FALSE(lookups().refusesDiscovery(std::nullopt, "192.0.2.53"));
    addOn->reads = false;
    EXPECT_FALSE(lookups().refusesDiscovery("_dns.resolver.arpa", "192.0.2.53"));
    addOn.reset();
    EXPECT_FALSE(lookups().refusesDiscovery("_dns.resolver.arpa", "192.0.2.53"));
}

TEST_F(LookupsTest, ObservingPassesAndRecordsEnforcingDropsAndLogs) {
    const Lookups::Asker asker{program("tool"), program("tool"), {}};
    // While observing, a lookup that the rules would block still passes. It is recorded as not
    // blocked and logged as one that would be, and the block log stays empty.
    blocks = false;
    EXPECT_TRUE(lookups().verdict("Ads.Example.", "9.9.9.9", Policy::Path::tunnel, asker));
    EXPECT_TRUE(blockLog.empty());
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_FALSE(recent[0].blocked);
    // The event keeps the name in its lookup form, not in the spelling that was asked.
    EXPECT_EQ(recent[0].host, Policy::lookupName("Ads.Example."));
    EXPECT_EQ(recent[0].port, "53");
    EXPECT_EQ(recent[0].listMode, "allowlist");
    EXPECT_TRUE(logged("lookup would block "));

    // Enforcing puts the same lookup into both lists: the block log gets its first entry and the
    // recent events their second.
    blocks = true;
    EXPECT_FALSE(lookups().verdict("ads.example", "9.9.9.9", Policy::Path::tunnel, asker));
    ASSERT_EQ(blockLog.size(), 1u);
    EXPECT_TRUE(blockLog[0].blocked);
    EXPECT_EQ(recent.size(), 2u);
    EXPECT_TRUE(logged("lookup blocked "));

    // A lookup whose name could not be read is dropped all the same, yet leaves no event behind.
    EXPECT_FALSE(lookups().verdict(std::nullopt, std::nullopt, std::nullopt, asker));
    EXPECT_EQ(recent.size(), 2u) << "nothing recorded without a name";

    // Denied by a rule of its own, so no launcher is named.
    const Lookups::Asker denied{program("denied"), program("denied"), {}};
    lookups().verdict("x.example", "9.9.9.9", Policy::Path::direct, denied);
    EXPECT_EQ(blockLog.back().denied, true);
    EXPECT_EQ(blockLog.back().launchedBy, std::nullopt);
    EXPECT_EQ(blockLog.back().excluded, false) << "a ruled program is never beside the tunnel";

    // The launcher is denied and also passes its denial on. The child has no rule of its own, so
    // it is denied through its forebear, and the event names that launcher.
    policy.deniedApps.insert("launcher");
    policy.inheritDenied.insert("launcher");
    const Lookups::Asker launched{program("child"), program("child"), {fenwarden::Forebear{"launcher", std::nullopt}}};
    lookups().verdict("y.example", "9.9.9.9", Policy::Path::direct, launched);
    EXPECT_EQ(blockLog.back().denied, true);
    EXPECT_EQ(blockLog.back().launchedBy, "launcher");
}

TEST_F(LookupsTest, BesideTheTunnelOnlyOnceTheTunnelAddressesSettled) {
    const Lookups::Asker asker{program("tool"), program("tool"), {}};
    // The tunnels changed at 100, so an uptime of 110 is just settled and 109.9 is not. A lookup
    // counts as beside the tunnel only on a direct path; an unknown path is not taken for a direct
    // one.
    struct Row {
        const char* label;
        double uptime;
        const char* server;
        std::optional<Policy::Path> path;
        Beside beside;
    } rows[] = {
        {"global server", 110, "10.0.0.53", Policy::Path::direct, Beside::globalServer},
        {"other server", 110, "9.9.9.9", Policy::Path::direct, Beside::otherServer},
        {"within 10 s of a change", 109.9, "10.0.0.53", Policy::Path::direct, Beside::notBeside},
        {"through the tunnel", 200, "10.0.0.53", Policy::Path::tunnel, Beside::notBeside},
        {"no path", 200, "10.0.0.53", std::nullopt, Beside::notBeside},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        uptime = row.uptime;
        EXPECT_EQ(lookups().besideTunnel(row.server, row.path, false), row.beside);
    }
    uptime = 200;
    // The verdict turns the two kinds into different marks: the global server gives `excluded` and
    // a count of a lookup past the tunnel, the other server gives `bypassed`.
    lookups().verdict("a.example", "10.0.0.53", Policy::Path::direct, asker);
    EXPECT_EQ(recent.back().excluded, true);
    EXPECT_EQ(lookupsPast, 1);
    lookups().verdict("a.example", "9.9.9.9", Policy::Path::direct, asker);
    EXPECT_EQ(recent.back().bypassed, true);
    // The same question gave globalServer in the first row. Without a tunnel as the default there
    // is nothing to be beside.
    tunnelDefault = false;
    EXPECT_EQ(lookups().besideTunnel("10.0.0.53", Policy::Path::direct, false), Beside::notBeside);
}

TEST_F(LookupsTest, TheSystemsSignInCheckMarksTheSignInAndIsNeverALookupPast) {
    // The isSignInCheck callback says no throughout, so the mark has to come from the agent's own
    // identity: its name together with being the system's program.
    const Lookups::Asker agent{program("NetworkManager", true), program("NetworkManager", true), {}};
    lookups().verdict("connectivity.example", "10.0.0.53", Policy::Path::direct, agent);
    EXPECT_EQ(signInMarks, 1);
    // The event is still marked as excluded, but the count of lookups past the tunnel must not
    // rise for this check.
    EXPECT_EQ(lookupsPast, 0);
    EXPECT_EQ(recent.back().excluded, true);
    // Same name and path, but not the system's program, so the number of marks stays at 1.
    const Lookups::Asker impostor{program("NetworkManager", false), program("NetworkManager", false), {}};
    lookups().verdict("connectivity.example", "10.0.0.53", Policy::Path::direct, impostor);
    EXPECT_EQ(signInMarks, 1);
}

TEST_F(LookupsTest, AnswersAreLearnedOnlyForTheirOwnFlowsQuestionsAndAliasesOnlyUnderTheWhiteList) {
    const platform::UUID flow = platform::UUID::random();
    const auto query = message(false, "www.listed.example");
    // The asked name points to cdn.example, which holds the address. What is learned below is the
    // asked name, not the alias.
    const auto answer = message(true, "www.listed.example", {{93, 184, 216, 34}}, "cdn.example");
    EXPECT_EQ(Lookups::name(overTCP(query), true), "www.listed.example");
    EXPECT_EQ(Lookups::name(answer, false), std::nullopt) << "a response asks nothing";
    // Three bytes are shorter than the 12-byte DNS header, so there is no name to read.
    EXPECT_EQ(Lookups::name(platform::Bytes{1, 2, 3}, false), std::nullopt);

    // Comes before noteQuestion() on purpose: an answer that this flow never asked for must teach
    // nothing. The add-on does not get it either, as its count of 1 further down shows.
    lookups().learn(answer, false, flow);
    EXPECT_TRUE(learned.empty()) << "no question of this flow";
    lookups().noteQuestion(overTCP(query), true, flow);
    // An answer 14 s after its question is still taken as belonging to it.
    now = now.adding(14);
    lookups().learn(overTCP(answer), true, flow);
    ASSERT_EQ(learned.size(), 1u);
    EXPECT_EQ(learned[0], std::make_pair(std::string("93.184.216.34"), Policy::lookupName("www.listed.example")));
    EXPECT_EQ(addOn->answers.size(), 1u);
    EXPECT_TRUE(aliases.contains(Policy::lookupName("cdn.example"))) << "a listed name's aliases are noted";

    // Without a flow there is no question to match, so the answer is taken as it is and adds a
    // second pair for the same address.
    lookups().learn(answer, false, std::nullopt);  // relayed by the DNS proxy: no flow, no question
    EXPECT_EQ(learned.size(), 2u);
    lookups().learn(platform::Bytes{0xff, 0x00}, false, std::nullopt);
    EXPECT_EQ(learned.size(), 2u);

    // The earlier answers have already noted cdn.example, so the set has to be emptied before its
    // absence can prove anything.
    aliases.clear();
    policy.listMode = Policy::ListMode::blocklist;
    lookups().learn(answer, false, std::nullopt);
    EXPECT_TRUE(aliases.empty()) << "no aliases under the black list";
}

TEST_F(LookupsTest, TheAskerIsTheSeparateAppWhenTheFlowFilterGivesOneElseTheSender) {
    // Program 10 is the app and program 20 the system helper that sends for it. The sender comes
    // from the process token, or from the app token when there is no other. The asker is the
    // sender unless the flow filter gives a separate app token, and the lineage is read for the
    // asker, so the first row expects the launcher of 10 and the second that of 20.
    processes = {{10, program("browser")}, {20, program("helper", true)}};
    struct Row {
        const char* label;
        std::optional<int32_t> app;
        std::optional<int32_t> process;
        bool separate;
        const char* sender;
        const char* asker;
        int32_t lineageOf;  // -1: no forebears
    } rows[] = {
        {"a system program asking for an app", 10, 20, true, "/opt/helper", "/opt/browser", 10},
        {"no separate token", 10, 20, false, "/opt/helper", "/opt/helper", 20},
        {"only an app token", 10, std::nullopt, false, "/opt/browser", "/opt/browser", 10},
        {"no token at all", std::nullopt, std::nullopt, false, "?", "?", -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        separateTokens = row.separate;
        senders.clear();
        const auto asker = lookups().asker(*flowFrom(row.app, row.process));
        EXPECT_EQ(asker.sender.path.value_or("?"), row.sender);
        EXPECT_EQ(asker.app.path.value_or("?"), row.asker);
        EXPECT_EQ(senders, std::vector<std::string>{row.sender}) << "the flow filter is asked with the sender";
        // Without a token there is no process whose lineage could be read, so the last row expects
        // an empty list.
        const auto expected = row.lineageOf < 0 ? std::vector<fenwarden::Forebear>()
                                                : std::vector<fenwarden::Forebear>{
                                                      {"launcher-of-" + std::to_string(row.lineageOf), std::nullopt}};
        EXPECT_EQ(asker.forebears, expected);
    }
}

TEST_F(LookupsTest, TheAskersForebearsAreLeftUnreadByTheFirstOfFourReasons) {
    AppIdentity own = program("fenwarden-tool");
    // Equal to what the ownTeam callback returns, which is what makes this program one of the
    // filter's own.
    own.team = "FENWARDEN";
    processes = {{10, program("tool")}, {11, own}};
    // The reasons are tried in a fixed order and the first that holds ends the search, so each
    // row's `calls` shows how far it got. The own team is settled without any recorded call; only
    // when no reason holds does the list end with the reading of the forebears.
    struct Row {
        const char* label;
        int32_t pid;
        std::function<void()> arrange;
        std::vector<std::string> calls;
        bool forebears;
    };
    const std::vector<Row> rows{
        {"signed by the own team", 11, [] {}, {}, false},
        {"an allowed program of the secure connection", 10, [this] { allowedClients = {"tool"}; }, {"allowed tool"},
         false},
        {"lineage rules not in force", 10, [this] { inherits = false; }, {"allowed tool", "inherits"}, false},
        {"decided a program of the secure connection", 10, [this] { builders = {"tool"}; },
         {"allowed tool", "inherits", "decision"}, false},
        {"a tunnel app decided by the state", 10,
         [this] {
             // Holding a tunnel changes how the decision is asked for, which the recorded text
             // shows. The yes itself still comes from `builders`.
             tunnelHolders = {"tool"};
             builders = {"tool"};
         },
         {"allowed tool", "inherits", "decision of a tunnel app"}, false},
        {"none of them", 10, [] {}, {"allowed tool", "inherits", "decision", "forebears of 10"}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // Every row starts from the same ground. Without this, an allowed program from one row
        // would end the search early in the next.
        allowedClients.clear();
        builders.clear();
        tunnelHolders.clear();
        inherits = true;
        calls.clear();
        row.arrange();
        const auto asker = lookups().asker(*flowFrom(std::nullopt, row.pid));
        EXPECT_EQ(calls, row.calls);
        EXPECT_EQ(asker.forebears.empty(), !row.forebears);
    }
}

// Only a lookup that is really blocked makes the filter ask for a program's state. A program's own
// denial stops the question for a tunnel app too. A rule inherited from a launcher stops it for a
// foreign root program but not for a tunnel app.
TEST_F(LookupsTest, BlockingAsksTheStateAboutTunnelAppsAndForeignRootProgramsThatNoRuleCovers) {
    AppIdentity root = program("daemon");
    // Root and not the system's own: both are needed to count as a foreign root program.
    root.euid = 0;
    policy.deniedApps.insert("launcher");
    policy.inheritDenied.insert("launcher");
    const std::vector<fenwarden::Forebear> launched{{"launcher", std::nullopt}};
    struct Row {
        const char* label;
        AppIdentity app;
        std::vector<fenwarden::Forebear> forebears;
        bool tunnelApp;
        bool blocks;
        bool asked;
    } rows[] = {
        {"a tunnel app", program("vpn"), {}, true, true, true},
        {"a foreign root program", root, {}, false, true, true},
        {"a foreign root program under an inherited rule", root, launched, false, true, false},
        {"a tunnel app under an inherited rule", program("vpn"), launched, true, true, true},
        {"a denied tunnel app", program("denied"), {}, true, true, false},
        {"a tunnel app while observing", program("vpn"), {}, true, false, false},
        {"an ordinary program", program("tool"), {}, false, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        tunnelHolders.clear();
        // Filed under the program's key, the same text by which the holdsTunnel callback looks it
        // up.
        if (row.tunnelApp) tunnelHolders.insert(row.app.key().value_or("?"));
        blocks = row.blocks;
        asked.clear();
        // The verdict itself is ignored, since only the number of questions matters here.
        lookups().verdict("ads.example", "9.9.9.9", Policy::Path::tunnel, Lookups::Asker{row.app, row.app, row.forebears});
        EXPECT_EQ(asked.size(), row.asked ? 1u : 0u);
    }
}

TEST_F(LookupsTest, TheSharedServicesTakeTheFlowFiltersSeparateAppTokenForLookupsToo) {
    // These are the services used outside the fixture, so none of its callbacks or fields play a
    // part.
    const auto services = Lookups::Services::standard();
    platform::NEFilterSocketFlow::Facts facts;
    facts.remoteEndpoint = platform::NWHostEndpoint{"192.0.2.53", "53"};
    facts.sourceAppAuditToken = platform::AuditToken::make(501, 10, 1);
    facts.sourceProcessAuditToken = platform::AuditToken::make(0, 20, 1);
    const platform::NEFilterSocketFlow lookup(facts);
    // The app token is handed out only when the sender is a system program and the two tokens
    // differ. The same flow with an ordinary sender gives nothing.
    EXPECT_EQ(services.separateAppToken(lookup, program("resolver", true)), facts.sourceAppAuditToken);
    EXPECT_EQ(services.separateAppToken(lookup, program("resolver", false)), std::nullopt);
    // With equal tokens the sender is the app itself, so there is no separate one to name. A new
    // flow is built from the changed facts.
    facts.sourceProcessAuditToken = facts.sourceAppAuditToken;
    EXPECT_EQ(services.separateAppToken(platform::NEFilterSocketFlow(facts), program("resolver", true)), std::nullopt);
}

}  // namespace
