/*
 * Pins down the order in which Policy settles connections and DNS lookups, along with the smaller
 * questions about paths, closed sites and denied programs. The two big tables give each row a
 * fresh policy over the same constant lists, compare the decision as text and check whether the
 * lazy questions were asked. Many rows qualify for two steps at once, so moving a step changes an
 * answer. The shorter tests that change one policy as they go depend on the order of their
 * statements.
 */
#include <gtest/gtest.h>

#include "FenwardenRules/Policy/Policy.h"
#include "FenwardenRules/Policy/DecisionText.h"

using namespace fenwarden;

namespace {

using Decision = Policy::Decision;
using Reason = Policy::Reason;
using Path = Policy::Path;
using Mode = Policy::Mode;
using ListMode = Policy::ListMode;

// The lists every decision below is made against.
const SharedSiteList allowList(SiteList("listed.example a.example 198.51.100.0/24"));
const SharedSiteList blockList(SiteList("blocked.example a.example 203.0.113.0/24"));
const SharedSiteList closedList(SiteList("closed.example 192.0.2.66"));
// Holds no names, so learning a connection's name could not change the answer. QUIC without a name
// is refused under blockList but allowed as unlisted under this list.
const SharedSiteList rangesOnly(SiteList("203.0.113.0/24"));

// The facts of one connection, with defaults for a plain direct flow to a public address. It owns
// its strings, and the rows live through the whole loop, so whatever is filled from them stays
// valid during the decision.
struct Facts {
    std::optional<std::string> host = std::nullopt;
    // This address is public and on none of the lists, so a row that sets no address gets past the
    // local and address checks. The listedAt callback dereferences this field, so a row that
    // clears it must be settled before that question is asked.
    std::optional<std::string> ip = "8.8.8.8";
    // A row writes .path = {} to say that the path is not known yet, and several steps then answer
    // wait instead of block or allow.
    std::optional<Path> path = Path::direct;
    bool dns = false;
    bool canSniff = false;
    bool quic = false;
    // A hidden host is not taken at its word: the names in lookedUp count beside it. With
    // outer.example hidden and listed.example looked up, the allow list answers listed. If
    // outer.example is itself among the looked-up names, in whatever letter case, it needs listing
    // too and the row is blocked.
    bool hidden = false;
    // These names count when the host is absent, is itself an address, or is hidden. For a
    // readable host they are ignored, so other.example stays blocked in allow-list mode even with
    // listed.example behind its address.
    std::vector<std::string> lookedUp = {};
    bool deniedApp = false;
    bool proxy = false;
    bool signIn = false;    // the answer, when asked
    bool listedAt = false;  // the answer, when asked
};

// One connection with its policy settings and expected outcome. The rows fill the first six
// members by position, and three of those are neighbouring bools, so reordering them would change
// the meaning of rows without a compile error.
struct Row {
    const char* what;
    Mode mode = Mode::enforce;
    std::optional<ListMode> listMode = ListMode::allowlist;
    bool listWaits = false;
    bool checkLookups = true;
    bool blockListRangesOnly = false;
    Facts facts;
    Decision decision;
    // Left empty, it still checks something: that the decision was reached without asking either
    // question. When both are needed, listedAt comes first, and a yes there makes signIn
    // unnecessary.
    std::string asked = "";  // the lazy questions asked, in order
    // Two rows with readable flows turn this off, so that the closed step cannot make them wait.
    // The block-list step then shows its own answers: wait on the direct path, unlisted on the
    // tunnel.
    bool closedSites = true;  // the "Always Blocked" list is in force
};

// Builds the policy of one row, so no setting leaks into the next. The second of the three flags
// is checkLookups, and fenwarden.example is the own server that the rows of step 8 test, with
// api.fenwarden.example inside it and xfenwarden.example outside.
Policy policyFor(const Row& row) {
    Policy policy(row.mode, row.listMode, allowList, row.blockListRangesOnly ? rangesOnly : blockList, {},
                  row.closedSites ? closedList : SharedSiteList(), true, row.checkLookups, true, {"fenwarden.example"});
    // Set on the finished object because it is not among the constructor arguments given above.
    policy.listWaits = row.listWaits;
    return policy;
}

const Decision allow(Reason reason) { return Decision::allow(reason); }

}  // namespace

TEST(PolicyDecide, WalksTheDecisionLadder) {
    const Decision block = Decision::block(), wait = Decision::wait(), refuse = Decision::refuse();
    const ListMode allowMode = ListMode::allowlist, blockMode = ListMode::blocklist;
    // After the mode and the list mode, the three bools are listWaits, checkLookups and
    // blockListRangesOnly. The later members, asked and closedSites, are written only where they
    // differ from their defaults.
    const Row rows[] = {
        // 1-2: mode and list mode.
        {"off allows a denied program's closed site", Mode::off, allowMode, false, true, false,
         {.host = "closed.example", .deniedApp = true}, allow(Reason::off)},
        {"no list mode", Mode::enforce, std::nullopt, false, true, false, {.host = "closed.example"},
         allow(Reason::unconfigured)},
        // 3: local addresses.
        {"local address of a denied program", Mode::enforce, allowMode, false, true, false,
         {.ip = "192.168.1.1", .deniedApp = true}, allow(Reason::local)},
        {"local proxy of a denied program", Mode::enforce, allowMode, false, true, false,
         {.ip = "127.0.0.1", .deniedApp = true, .proxy = true}, block},
        {"local proxy", Mode::observe, blockMode, false, true, false, {.ip = "::1", .proxy = true},
         allow(Reason::proxy)},
        {"local IPv6 address", Mode::enforce, blockMode, false, true, false, {.ip = "fe80::1"}, allow(Reason::local)},
        // 4-5: denied programs and the transport path.
        {"denied program, listed site", Mode::enforce, allowMode, false, true, false,
         {.host = "listed.example", .deniedApp = true}, block},
        {"transport path, closed site", Mode::enforce, allowMode, false, true, false,
         {.host = "closed.example", .path = Path::transport}, allow(Reason::transport)},
        // 7: "Always Blocked".
        {"closed host, allow list, tunnel", Mode::enforce, allowMode, false, true, false,
         {.host = "www.closed.example", .path = Path::tunnel}, block},
        {"closed host, block list", Mode::observe, blockMode, false, true, false, {.host = "closed.example"}, block},
        {"closed address", Mode::enforce, blockMode, false, true, false, {.ip = "192.0.2.66", .path = Path::tunnel},
         block},
        {"every name behind closed", Mode::enforce, blockMode, false, true, false,
         {.ip = "192.0.2.1", .path = Path::tunnel, .lookedUp = {"closed.example", "x.closed.example"}}, block},
        {"one of two names behind closed", Mode::enforce, blockMode, false, true, false,
         {.ip = "192.0.2.1", .path = Path::tunnel, .lookedUp = {"closed.example", "open.example"}},
         allow(Reason::unlisted)},
        {"readable flow while closed names exist", Mode::enforce, blockMode, false, true, false,
         {.canSniff = true}, wait},
        {"DNS flow to a closed server", Mode::enforce, allowMode, false, false, false,
         {.ip = "192.0.2.66", .dns = true}, block},
        {"DNS flow, lookups unchecked", Mode::enforce, allowMode, false, false, false,
         {.ip = "9.9.9.9", .dns = true, .canSniff = true}, allow(Reason::dns)},
        // 8: own servers.
        {"own server", Mode::enforce, allowMode, false, true, false, {.host = "api.fenwarden.example"},
         allow(Reason::server)},
        {"not an own server", Mode::enforce, allowMode, false, true, false, {.host = "xfenwarden.example"}, block,
         "listedAt,signIn"},
        // 9: allow-list mode.
        {"listed host", Mode::enforce, allowMode, false, true, false, {.host = "www.listed.example"},
         allow(Reason::listed)},
        {"listed address", Mode::enforce, allowMode, false, true, false, {.ip = "198.51.100.7"},
         allow(Reason::listed)},
        {"both names behind listed", Mode::enforce, allowMode, false, true, false,
         {.lookedUp = {"a.example", "listed.example"}}, allow(Reason::listed)},
        {"one of two names behind listed", Mode::enforce, allowMode, false, true, false,
         {.lookedUp = {"a.example", "b.example"}}, block, "listedAt,signIn"},
        {"names behind ignored for a readable name", Mode::enforce, allowMode, false, true, false,
         {.host = "other.example", .canSniff = true, .lookedUp = {"listed.example"}}, block, "listedAt,signIn"},
        {"names behind count for an address host", Mode::enforce, allowMode, false, true, false,
         {.host = "192.0.2.9", .lookedUp = {"listed.example"}}, allow(Reason::listed)},
        {"names behind count for a hidden name", Mode::enforce, allowMode, false, true, false,
         {.host = "outer.example", .hidden = true, .lookedUp = {"listed.example"}}, allow(Reason::listed)},
        {"a hidden name among its own names", Mode::enforce, allowMode, false, true, false,
         {.host = "Outer.Example", .hidden = true, .lookedUp = {"outer.example", "listed.example"}}, block,
         "listedAt,signIn"},
        {"list waits", Mode::enforce, allowMode, true, true, false, {.host = "other.example"},
         allow(Reason::unlisted)},
        {"list waits, tunnel", Mode::enforce, allowMode, true, true, false,
         {.host = "other.example", .path = Path::tunnel}, allow(Reason::tunnel)},
        {"tunnel", Mode::enforce, allowMode, false, true, false, {.host = "other.example", .path = Path::tunnel},
         allow(Reason::tunnel)},
        {"no path yet", Mode::enforce, allowMode, false, true, false, {.host = "other.example", .path = {}}, wait},
        {"readable", Mode::enforce, allowMode, false, true, false, {.canSniff = true}, wait},
        {"shared address", Mode::enforce, allowMode, false, true, false,
         {.host = "other.example", .listedAt = true}, allow(Reason::shared), "listedAt"},
        {"no shared address for DNS", Mode::enforce, allowMode, false, true, false,
         {.dns = true, .signIn = true, .listedAt = true}, allow(Reason::signIn), "signIn"},
        {"sign-in", Mode::observe, allowMode, false, true, false, {.host = "other.example", .signIn = true},
         allow(Reason::signIn), "listedAt,signIn"},
        {"unlisted", Mode::enforce, allowMode, false, true, false, {.host = "other.example"}, block,
         "listedAt,signIn"},
        // 10: block-list mode.
        {"listed, direct", Mode::enforce, blockMode, false, true, false, {.host = "blocked.example"}, block},
        {"listed, tunnel", Mode::enforce, blockMode, false, true, false,
         {.host = "blocked.example", .path = Path::tunnel}, allow(Reason::tunnel)},
        {"listed, no path", Mode::enforce, blockMode, false, true, false, {.host = "blocked.example", .path = {}},
         wait},
        {"listed address", Mode::enforce, blockMode, false, true, false, {.ip = "203.0.113.9"}, block},
        {"one name behind listed", Mode::enforce, blockMode, false, true, false,
         {.lookedUp = {"a.example", "b.example"}}, block},
        {"same, tunnel", Mode::enforce, blockMode, false, true, false,
         {.path = Path::tunnel, .lookedUp = {"a.example", "b.example"}}, allow(Reason::tunnel)},
        {"same, no path", Mode::enforce, blockMode, false, true, false,
         {.path = {}, .lookedUp = {"a.example", "b.example"}}, wait},
        {"DNS, lookups unchecked", Mode::enforce, blockMode, false, false, false,
         {.ip = "203.0.113.9", .dns = true}, allow(Reason::dns)},
        {"no host, readable", Mode::enforce, blockMode, false, true, false,
         {.ip = "9.9.9.9", .canSniff = true, .quic = true}, wait, "", false},
        {"no host, readable, tunnel", Mode::enforce, blockMode, false, true, false,
         {.ip = "9.9.9.9", .path = Path::tunnel, .canSniff = true}, allow(Reason::unlisted), "", false},
        {"QUIC without a name", Mode::enforce, blockMode, false, true, false, {.quic = true}, refuse},
        {"QUIC without a name, ranges only", Mode::enforce, blockMode, false, true, true, {.quic = true},
         allow(Reason::unlisted)},
        {"hidden name, nothing looked up", Mode::enforce, blockMode, false, true, false,
         {.host = "outer.example", .hidden = true}, block, "signIn"},
        {"hidden name, sign-in", Mode::enforce, blockMode, false, true, false,
         {.host = "outer.example", .hidden = true, .signIn = true}, allow(Reason::signIn), "signIn"},
        {"hidden name, ranges only", Mode::enforce, blockMode, false, true, true,
         {.host = "outer.example", .hidden = true}, allow(Reason::unlisted)},
        {"hidden name behind a listed name", Mode::enforce, blockMode, false, true, false,
         {.host = "outer.example", .hidden = true, .lookedUp = {"blocked.example"}}, block},
        {"readable name, listed name behind ignored", Mode::enforce, blockMode, false, true, false,
         {.host = "outer.example", .canSniff = true, .lookedUp = {"blocked.example"}}, allow(Reason::unlisted)},
        {"unlisted", Mode::observe, blockMode, false, true, false, {.host = "other.example"},
         allow(Reason::unlisted)},
    };
    for (const Row& row : rows) {
        std::string asked;
        // Joins the questions with commas in the order they are asked, so listedAt followed by
        // signIn gives "listedAt,signIn". A question asked twice would appear twice and fail the
        // row.
        auto note = [&](const char* question) { asked += asked.empty() ? question : std::string(",") + question; };
        const Facts& f = row.facts;
        // The callbacks record the question before answering from the row. listedAt also checks
        // that the policy hands over the connection's own address.
        Policy::ConnectionFacts facts{
            .host = f.host, .ip = f.ip, .path = f.path, .dns = f.dns, .canSniff = f.canSniff, .quic = f.quic,
            .hidden = f.hidden, .lookedUp = f.lookedUp, .deniedApp = f.deniedApp, .proxy = f.proxy,
            .signIn = [&] { note("signIn"); return f.signIn; },
            .listedAt = [&](std::string_view ip) { note("listedAt"); EXPECT_EQ(ip, *f.ip); return f.listedAt; }};
        Decision decision = policyFor(row).decide(facts);
        // The text carries the reason only for an allow, so a row that expects block, wait or
        // refuse compares the verdict alone.
        EXPECT_EQ(describe(decision), describe(row.decision)) << row.what;
        EXPECT_EQ(asked, row.asked) << row.what;
    }
}

// Covers the closed list by itself, without mode, path or the other lists. A host or an address is
// enough to close a connection, but looked-up names close it only if all of them are closed.
TEST(PolicyDecide, ClosesNeedsEveryNameBehind) {
    Policy policy;
    // The default policy has an empty closed list, so this must run before the list is assigned.
    EXPECT_FALSE(policy.closes("closed.example", std::nullopt, {}));
    policy.closed = closedList;
    // The second set has one open name, b.example, behind the same address. Blocking the address
    // would cut off that site as well, so the set does not count as closed.
    const std::vector<std::string> both{"closed.example", "a.closed.example"}, one{"closed.example", "b.example"};
    // Letter case and a trailing dot make no difference to the match.
    EXPECT_TRUE(policy.closes("CLOSED.example.", std::nullopt, {}));
    EXPECT_TRUE(policy.closes(std::nullopt, "192.0.2.66", {}));
    EXPECT_TRUE(policy.closes(std::nullopt, std::nullopt, both));
    EXPECT_FALSE(policy.closes(std::nullopt, std::nullopt, one));
    EXPECT_FALSE(policy.closes("open.example", "192.0.2.67", {}));
}

// The actual interface decides when it is known, even against the route: eth0 with a route over
// tun0 is direct. Without it, a route over tun0 or a default route over eth0 leaves the path open
// until the flow has been sniffed. Then the routed interface goes before the default route, so
// eth0 with a default of tun0 is direct, and with no interface at all the answer is direct.
TEST(PolicyPath, FromTheInterfacesOfAFlow) {
    // The caller supplies the tunnel test, so the cases do not depend on the interfaces of the
    // machine running them.
    auto isTunnel = [](std::string_view name) { return name.starts_with("tun"); };
    struct Case {
        std::optional<std::string_view> actual, routed, defaultRoute;
        // In these cases builder turns what would be a direct path into transport. It also settles
        // a flow that is routed over eth0 and not sniffed yet.
        bool sniffed, builder;
        std::optional<Path> path;
    } cases[] = {
        {"tun0", {}, {}, false, false, Path::tunnel},
        {"eth0", "tun0", {}, false, false, Path::direct},
        {"eth0", {}, {}, false, true, Path::transport},
        {{}, "tun0", {}, false, false, std::nullopt},
        {{}, {}, "eth0", false, false, std::nullopt},
        {{}, "eth0", {}, false, true, Path::transport},
        {{}, {}, {}, true, false, Path::direct},
        {{}, {}, "tun0", true, false, Path::tunnel},
        {{}, "eth0", "tun0", true, false, Path::direct},
        {{}, {}, "wlan0", true, true, Path::transport},
    };
    for (const auto& c : cases) {
        auto path = Policy::path({c.actual, c.routed, c.defaultRoute, c.sniffed, c.builder, isTunnel});
        EXPECT_EQ(path, c.path) << c.actual.value_or("-") << " " << c.routed.value_or("-") << " "
                                << c.defaultRoute.value_or("-") << " " << c.sniffed << c.builder;
    }
}

// Walks decideLookup from its first step to its last. A denied program is blocked before the
// tunnel is considered, but its local names stay allowed, and a builder gets transport even when
// denied and on the tunnel. The path comes before the lists, so an unknown path waits. Local names
// and own servers go before list matches.
TEST(PolicyLookups, DecideLookupWalksItsSteps) {
    struct Case {
        const char* what;
        std::optional<ListMode> listMode = ListMode::allowlist;
        bool listWaits = false;
        std::optional<std::string> name;
        std::optional<Path> path = Path::direct;
        // An alias makes the lookup count as listed in allow-list mode, even when its name is
        // unlisted or absent.
        bool builder = false, alias = false, deniedApp = false, signIn = false;
        Decision decision;
        // True just for the two unlisted allow-list cases whose list is not waiting. Every other
        // case must be settled without asking.
        bool asksSignIn = false;
    } cases[] = {
        {"denied program, public name", ListMode::allowlist, false, "Example.COM.", Path::direct, false, false, true,
         false, Decision::block()},
        {"denied program, no name", ListMode::allowlist, false, std::nullopt, Path::tunnel, false, false, true, false,
         Decision::block()},
        {"denied program, local name", ListMode::allowlist, false, "printer.local", Path::direct, false, false, true,
         false, allow(Reason::local)},
        {"denied builder on the tunnel", ListMode::allowlist, false, "example.com", Path::tunnel, true, false, true,
         false, allow(Reason::transport)},
        {"tunnel before any list", ListMode::allowlist, false, "example.com", Path::tunnel, false, false, false, false,
         allow(Reason::tunnel)},
        {"no path", ListMode::allowlist, false, "example.com", std::nullopt, false, false, false, false,
         Decision::wait()},
        {"no list mode", std::nullopt, false, "example.com", Path::direct, false, false, false, false,
         allow(Reason::unconfigured)},
        {"single label", ListMode::blocklist, false, "printer", Path::direct, false, false, false, false,
         allow(Reason::local)},
        {"incomplete local reverse name", ListMode::blocklist, false, "1.168.192.in-addr.arpa", Path::direct, false,
         false, false, false, allow(Reason::local)},
        {"own server", ListMode::allowlist, false, "_x.api.fenwarden.example", Path::direct, false, false, false,
         false, allow(Reason::server)},
        {"blocked name", ListMode::blocklist, false, "www.blocked.example", Path::direct, false, false, false, false,
         Decision::block()},
        {"blocked reverse name", ListMode::blocklist, false, "9.113.0.203.in-addr.arpa", Path::direct, false, false,
         false, false, Decision::block()},
        {"incomplete reverse name is not looked up", ListMode::blocklist, false, "113.0.203.in-addr.arpa",
         Path::direct, false, false, false, false, allow(Reason::unlisted)},
        {"unlisted, block list", ListMode::blocklist, false, "other.example", Path::direct, false, false, false, false,
         allow(Reason::unlisted)},
        {"no name, block list", ListMode::blocklist, false, std::nullopt, Path::direct, false, false, false, false,
         allow(Reason::unlisted)},
        {"listed name", ListMode::allowlist, false, "listed.example", Path::direct, false, false, false, false,
         allow(Reason::listed)},
        {"alias", ListMode::allowlist, false, "cdn.other.example", Path::direct, false, true, false, false,
         allow(Reason::listed)},
        {"listed reverse name", ListMode::allowlist, false, "7.100.51.198.in-addr.arpa", Path::direct, false, false,
         false, false, allow(Reason::listed)},
        {"no name, alias", ListMode::allowlist, false, std::nullopt, Path::direct, false, true, false, false,
         allow(Reason::listed)},
        {"unlisted, list waits", ListMode::allowlist, true, "other.example", Path::direct, false, false, false, false,
         allow(Reason::unlisted)},
        {"unlisted, sign-in", ListMode::allowlist, false, "other.example", Path::direct, false, false, false, true,
         allow(Reason::signIn), true},
        {"unlisted", ListMode::allowlist, false, "other.example", Path::direct, false, false, false, false,
         Decision::block(), true},
    };
    for (const auto& c : cases) {
        Policy policy(Mode::enforce, c.listMode, allowList, blockList, {}, closedList, true, true, true,
                      {"fenwarden.example"});
        policy.listWaits = c.listWaits;
        bool asked = false;
        // The values are given by position in the order of the case's own members, and the
        // callback notes that it ran before it answers.
        auto decision = policy.decideLookup({c.name, c.path, c.builder, c.alias, c.deniedApp, [&] {
                                                 asked = true;
                                                 return c.signIn;
                                             }});
        EXPECT_EQ(describe(decision), describe(c.decision)) << c.what;
        EXPECT_EQ(asked, c.asksSignIn) << c.what;
    }
}

// Checks which lookups are allowed without looking at a name. No value means that the name still
// has to be decided, as on a direct or unknown path. The settings changed below stay changed, so
// each new answer also shows which step goes first: off, then unconfigured, then dns, then the
// path.
TEST(PolicyLookups, FreeLookups) {
    Policy policy;
    EXPECT_EQ(policy.freeLookup(Path::direct, false), std::nullopt);
    EXPECT_EQ(policy.freeLookup(std::nullopt, false), std::nullopt);
    EXPECT_EQ(policy.freeLookup(Path::tunnel, false), allow(Reason::tunnel));
    EXPECT_EQ(policy.freeLookup(Path::transport, false), allow(Reason::transport));
    EXPECT_EQ(policy.freeLookup(Path::direct, true), allow(Reason::transport));
    policy.checkLookups = false;
    // The same call gave transport while lookups were checked, so the dns answer comes before the
    // builder's.
    EXPECT_EQ(policy.freeLookup(Path::direct, true), allow(Reason::dns));
    policy.listMode.reset();
    // Lookups are still unchecked here, yet the missing list mode is the reason given.
    EXPECT_EQ(policy.freeLookup(Path::direct, false), allow(Reason::unconfigured));
    policy.mode = Mode::off;
    EXPECT_EQ(policy.freeLookup(Path::direct, false), allow(Reason::off));
}

// An address the policy does not treat as a lookup server gives false. In block-list mode the
// block list settles this, and in allow-list mode a public address is left to the system's answer,
// while a local one is accepted without it.
TEST(PolicyLookups, IsLookupAsksTheSystemOnlyForPublicServersInAllowListMode) {
    Policy policy(Mode::enforce, ListMode::blocklist, allowList, blockList, {}, SharedSiteList(), true, true, false,
                  {});
    int asked = 0;
    // Answers false, so a true result below cannot have come from the system.
    auto system = [&] { ++asked; return false; };
    EXPECT_FALSE(policy.isLookup("203.0.113.53", system));
    EXPECT_FALSE(policy.isLookup("64:ff9b::cb00:7135", system));  // 203.0.113.53 through NAT64
    EXPECT_TRUE(policy.isLookup("9.9.9.9", system));
    policy.listMode = ListMode::allowlist;
    EXPECT_TRUE(policy.isLookup("192.168.1.1", system));
    // Covers the four calls above, including the local server in allow-list mode.
    EXPECT_EQ(asked, 0);
    EXPECT_FALSE(policy.isLookup("9.9.9.9", system));
    EXPECT_EQ(asked, 1);
    // Without a list mode the block list no longer applies, so the address turned down at the
    // start is now accepted.
    policy.listMode.reset();
    EXPECT_TRUE(policy.isLookup("203.0.113.53", system));
}

// An entry fits the identifier or the bundle when it is equal to it or followed by a dot. The
// entry com.example.tool therefore covers com.example.tool.helper but not com.example.tools.
TEST(PolicyDeniedApps, FitByIdentifierOrBundle) {
    Policy policy;
    policy.deniedApps = {"com.example.tool", "org.browser"};
    EXPECT_TRUE(policy.isDeniedApp("com.example.tool", std::nullopt));
    EXPECT_TRUE(policy.isDeniedApp("com.example.tool.helper", std::nullopt));
    EXPECT_TRUE(policy.isDeniedApp(std::nullopt, "org.browser"));
    // The identifier fits no entry, so the bundle alone is enough.
    EXPECT_TRUE(policy.isDeniedApp("x", "org.browser.app"));
    EXPECT_FALSE(policy.isDeniedApp("com.example.tools", "org.browsers"));
    EXPECT_FALSE(policy.isDeniedApp(std::nullopt, std::nullopt));
    // Without a list mode no program counts as denied, even one that is still among the entries.
    policy.listMode.reset();
    EXPECT_FALSE(policy.isDeniedApp("com.example.tool", std::nullopt));
}
