/*
 * Checks how a filter status and a set of facts become the menu's ordered list of problems. Most
 * cases start from enforcing() and baseFacts(), change a few fields and compare titles, details or
 * fixes. MenuProblems keeps state between calls: problemSince holds when a lasting problem was
 * first seen, and problemCheck the deadline for looking again. The table fills in the former by
 * hand, while later tests move time forward. The closed-site problem is tested last, as it is
 * worked out from recent events instead of status flags.
 */
#include "Fenwarden/Problems/MenuProblems.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fenwarden/Bridge/BridgeFixture.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {
namespace {

using Kind = MenuProblem::Kind;
using Selector = StatusMenuTarget::Selector;
using platform::Date;

// A fixed moment passed in by hand, so ages and deadlines don't depend on when the tests run.
const Date now{800'000'000};

// The baseline that reports no problem by itself. The armed and tunnelUp flags must be set because
// some problems are held back without them, as the rows that clear them show.
FilterStatus enforcing() {
    FilterStatus status;
    status.mode = Policy::Mode::enforce;
    status.armed = true;
    status.tunnelUp = true;
    return status;
}

// The list of programs is marked as known because proposals wait for it. The name function gives
// an easily recognised text, so a title such as "Name of p" proves that the identifier went
// through it.
MenuProblems::Facts baseFacts() {
    MenuProblems::Facts facts;
    facts.secureConnectionAppsKnown = true;
    facts.programName = [](const std::string& program) { return "Name of " + program; };
    return facts;
}

// Keeps the order of the list, so comparing the result checks the order of the problems as well as
// their presence.
std::vector<std::string> titles(const std::vector<MenuProblem>& problems) {
    std::vector<std::string> result;
    for (const auto& problem : problems) result.push_back(problem.title);
    return result;
}

// One row of the table. An empty titles list also demands that no start times remain, and an empty
// detail means that the detail isn't compared.
struct Step {
    const char* name;
    std::function<void(FilterStatus&, MenuProblems::Facts&)> setup;
    std::vector<std::string> titles;
    // The detail of the first problem, when it matters.
    std::string detail = "";
};

TEST(MenuProblemsTest, Steps) {
    using L = std::vector<std::string>;
    const std::vector<Step> steps{
        {"filtering false empties everything",
         [](FilterStatus& s, auto&) {
             // Two problems are set up together with filtering off, and neither may appear.
             s.filtering = false;
             s.elsewhere = true;
             s.rulesFailed = true;
         },
         {}},
        {"yielded to the sibling edition", [](FilterStatus& s, auto&) { s.yieldedToTamsel = true; s.elsewhere = true; }, {}},
        {"elsewhere stands alone",
         [](FilterStatus& s, auto&) {
             // Control from elsewhere suppresses the program's own DNS problem, which would
             // otherwise be listed.
             s.elsewhere = true;
             s.ownLookups = L{"p"};
         },
         {"The filter is controlled from another account"},
         "Its lists and settings are in effect."},
        {"observe shows only the asking program",
         [](FilterStatus& s, auto&) {
             // Of everything set here only the proposed program remains: own DNS, sign-in and the
             // proxy elsewhere are left out in observe mode.
             s.mode = Policy::Mode::observe;
             s.proposedApps = L{"vpn"};
             s.ownLookups = L{"p"};
             s.signInBlocked = true;
             s.proxyElsewhere = true;
         },
         {"Name of vpn"},
         "Has the signs of a program of the secure connection.\nAllow direct connections to its servers?"},
        {"armed absent keeps own DNS only",
         [](FilterStatus& s, auto&) {
             // An absent value differs from false: absent still lets the own DNS problem through,
             // while false in the next row drops it too.
             s.armed.reset();
             s.ownLookups = L{"p"};
             s.lookupsPast = true;
             s.signInBlocked = true;
             s.proxyElsewhere = true;
         },
         {"Name of p uses its own DNS"}},
        {"armed false drops own DNS",
         [](FilterStatus& s, auto&) {
             s.armed = false;
             s.ownLookups = L{"p"};
         },
         {}},
        {"own DNS and closed unseen merge",
         [](FilterStatus& s, auto&) {
             // The result is the own DNS programs in order, then those seen only in the other
             // list: p and q, then r. Since p is in both lists it gets one problem, whose detail
             // joins both consequences. The next row shows the shorter detail for a program that
             // is only in closedUnseen.
             s.ownLookups = L{"p", "q"};
             s.closedUnseen = L{"r", "p"};
         },
         {"Name of p uses its own DNS", "Name of q uses its own DNS", "Name of r uses its own DNS"},
         "The program's direct connections are blocked. «Always Blocked» doesn't apply to the program's "
         "connections. Turn off its own DNS in the program's settings."},
        {"closed unseen alone",
         [](FilterStatus& s, auto&) { s.closedUnseen = L{"r"}; },
         {"Name of r uses its own DNS"},
         "«Always Blocked» doesn't apply to the program's connections. Turn off its own DNS in the program's "
         "settings."},
        {"sign-in, DNS past and proxy elsewhere in order",
         [](FilterStatus& s, auto&) {
             // All three appear together, and the expected titles fix their order.
             s.signInBlocked = true;
             s.lookupsPast = true;
             s.proxyElsewhere = true;
         },
         {"The network requires signing in", "Addresses outside the white list don't open",
          "Proxy server on another device"}},
        {"DNS past needs the tunnel",
         [](FilterStatus& s, auto&) {
             s.lookupsPast = true;
             // The flag that gave a title in the row above gives none once the tunnel is down.
             s.tunnelUp = false;
         },
         {}},
        {"DNS past in black-list mode",
         [](FilterStatus& s, MenuProblems::Facts& f) {
             s.lookupsPast = true;
             // The list mode alone changes the title: the same flag speaks of the white list in
             // the rows above.
             f.listMode = Policy::ListMode::blocklist;
         },
         {"Addresses on the black list don't open"}},
        {"split routes without a network, white list",
         [](FilterStatus& s, MenuProblems::Facts& f) {
             f.splitRoutes = true;
             // The split-routes problem must have lasted before it shows; the start time filled in
             // by the loop below makes it old enough.
             s.splitRoutes = SplitRoutesReport{.active = true, .problem = "noNetwork"};
         },
         {"No network for direct connections"},
         "The addresses on the white list are blocked."},
        {"split routes without a network, black list",
         [](FilterStatus& s, MenuProblems::Facts& f) {
             f.splitRoutes = true;
             f.listMode = Policy::ListMode::blocklist;
             // Five left-out addresses add no second title here, unlike the row with "refused"
             // below. The detail also differs from the white-list one, where the addresses are
             // blocked.
             s.splitRoutes = SplitRoutesReport{.active = true, .problem = "noNetwork", .leftOut = 5};
         },
         {"No network for direct connections"},
         "Routes are set by the program of the secure connection."},
        {"split routes partly, and left out",
         [](FilterStatus& s, MenuProblems::Facts& f) {
             f.splitRoutes = true;
             // Here both problems are listed, and the detail belongs to the first, since only the
             // front of the list is compared.
             s.splitRoutes = SplitRoutesReport{.active = true, .problem = "refused", .leftOut = 3};
         },
         {"Split routing is working partly", "Routes aren't set for all addresses"},
         "For some addresses the route is set by the program of the secure connection."},
        {"left out 0",
         [](FilterStatus& s, MenuProblems::Facts& f) {
             f.splitRoutes = true;
             // A count of zero is treated like no count, so no problem is listed and its prepared
             // start time is dropped.
             s.splitRoutes = SplitRoutesReport{.active = true, .leftOut = 0};
         },
         {}},
        {"split-route switch off", [](FilterStatus& s, auto&) { s.splitRoutes = SplitRoutesReport{.problem = "noNetwork"}; }, {}},
        {"proxy with automatic setup",
         [](FilterStatus& s, MenuProblems::Facts& f) {
             // Traffic statistics are one reason why an unchecked proxy matters; denied programs
             // in the next row are another. With a client named and neither reason, the last proxy
             // row expects nothing.
             f.trafficStatistics = true;
             s.proxyUnchecked = "autoConfig";
             s.proxyClient = "clash";
         },
         {"Connections through a proxy server aren't checked"},
         "Turn off the automatic proxy setup in Name of clash or turn on the «TUN» mode in it."},
        {"proxy not in TUN mode",
         [](FilterStatus& s, MenuProblems::Facts& f) {
             f.hasDeniedApps = true;
             s.proxyUnchecked = "unseen";
             // The identifier looks like format placeholders on purpose. It must reach the text
             // unchanged and not be filled in as part of a format.
             s.proxyClient = "%@ %lld";
         },
         {"Connections through a proxy server aren't checked"},
         "Turn on the «TUN» mode in Name of %@ %lld."},
        {"proxy without a client",
         [](FilterStatus& s, auto&) { s.proxyUnchecked = "unseen"; },
         {"Connections through a proxy server aren't checked"},
         "Turn off the proxy server in the network settings."},
        {"proxy with an empty client id",
         [](FilterStatus& s, MenuProblems::Facts& f) {
             f.trafficStatistics = true;
             s.proxyUnchecked = "unseen";
             s.proxyClient = "";
         },
         {"Connections through a proxy server aren't checked"},
         "Turn on the «TUN» mode in The program of the secure connection."},
        {"proxy unchecked but nothing it matters for",
         [](FilterStatus& s, auto&) {
             s.proxyUnchecked = "unseen";
             s.proxyClient = "clash";
         },
         {}},
        {"asking: a connecting program before a proposed one",
         [](FilterStatus& s, MenuProblems::Facts& f) {
             // "gone" is in both lists but isn't installed, so it is passed over. That leaves "c"
             // among the connecting programs and "a" among the proposed ones, and the connecting
             // one wins. Rows that leave isInstalled unset show that programs are then accepted.
             s.proposedApps = L{"a", "gone"};
             s.connectingApps = L{"gone", "c"};
             f.isInstalled = [](const std::string& p) { return p != "gone"; };
         },
         {"Name of c"}},
        {"asking with an allowed program needs askingApps",
         [](FilterStatus& s, MenuProblems::Facts& f) {
             // Once a program is allowed, being proposed is no longer enough. Of the proposed a
             // and b and the asking x and b, only b is in both lists.
             f.secureConnectionApps = {{.program = {.name = "A", .bundle = "allowed"},
                                        .state = SecureConnectionApp::State::allowed}};
             s.proposedApps = L{"a", "b"};
             s.askingApps = L{"x", "b"};
         },
         {"Name of b"}},
        {"asking with an allowed program and none asking",
         [](FilterStatus& s, MenuProblems::Facts& f) {
             // The same allowed program with nobody asking: the proposal alone gives no problem.
             f.secureConnectionApps = {{.program = {.name = "A", .bundle = "allowed"},
                                        .state = SecureConnectionApp::State::allowed}};
             s.proposedApps = L{"a"};
         },
         {}},
        {"asking waits for the list of programs",
         [](FilterStatus& s, MenuProblems::Facts& f) {
             // Until the list is known, it can't be told whether a program is already allowed, so
             // the question is held back.
             f.secureConnectionAppsKnown = false;
             s.proposedApps = L{"a"};
         },
         {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // Each step gets its own object, so start times can't carry over from one row to the next.
        // The re-check callback does nothing because the table looks only once.
        MenuProblems problems([](Date, double) {});
        // Lasting problems that have lasted, so the table sees them.
        for (const auto* id : {"rules-failed", "split-routes", "split-routes-left-out"})
            problems.problemSince[id] = now.adding(-60);
        auto status = enforcing();
        auto facts = baseFacts();
        step.setup(status, facts);
        bool settling = false;
        const auto list = problems.problems(status, facts, settling, now);
        EXPECT_EQ(titles(list), step.titles);
        // The check for an empty list keeps front() from being called on nothing when the titles
        // have already failed to match.
        if (!step.detail.empty() && !list.empty()) {
            EXPECT_EQ(list.front().detail, step.detail);
        }
        // A problem that isn't reported must also lose its start time. Otherwise it would count as
        // having lasted as soon as it came back.
        if (step.titles.empty()) {
            EXPECT_TRUE(problems.problemSince.empty());
        }
    }
}

TEST(MenuProblemsTest, RecordsOfTheKinds) {
    MenuProblems problems([](Date, double) {});
    bool settling = false;
    auto status = enforcing();
    status.elsewhere = true;
    auto elsewhere = problems.problems(status, baseFacts(), settling, now);
    ASSERT_EQ(elsewhere.size(), 1u);
    EXPECT_TRUE(elsewhere[0].fixes.empty());
    EXPECT_EQ(elsewhere[0].notice->id, "elsewhere");
    // The problem itself stays the same; only the permission to take control adds a button to it.
    status.mayTakeControl = true;
    elsewhere = problems.problems(status, baseFacts(), settling, now);
    EXPECT_EQ(elsewhere[0].fixes, (std::vector<MenuFix>{{"Control from This Account…", Selector::takeControl}}));

    // Starts afresh, because control from elsewhere would hide the problems set next.
    status = enforcing();
    status.ownLookups = {{"p"}};
    status.signInBlocked = true;
    const auto list = problems.problems(status, baseFacts(), settling, now);
    // Sign-in comes before own DNS, although own DNS was set first.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].notice, (MenuProblem::Notice{"sign-in", "The network requires signing in",
                                                   "The filter will pause for the sign-in.", std::nullopt, "sign-in",
                                                   false}));
    EXPECT_EQ(list[0].fixes, (std::vector<MenuFix>{{"Open Sign-In Page", Selector::signIntoNetwork}}));
    EXPECT_EQ(list[1].program, "p");
    EXPECT_FALSE(list[1].subject);
    // The identifier contains the program, so notices for two programs stay apart.
    EXPECT_EQ(list[1].notice->id, "own-dns-p");
    EXPECT_EQ(list[1].notice->program, "p");
    EXPECT_TRUE(list[1].fault);

    // A pause that let the network through hides the sign-in problem until
    // the daemon stops reporting it.
    settling = true;
    // One of the two problems remains, the own DNS one. The flag is passed by reference and stays
    // true while the daemon still reports the sign-in.
    EXPECT_EQ(problems.problems(status, baseFacts(), settling, now).size(), 1u);
    EXPECT_TRUE(settling);
    status.signInBlocked.reset();
    // Called only for its effect on the flag, so the returned list is dropped.
    problems.problems(status, baseFacts(), settling, now);
    EXPECT_FALSE(settling);
}

// The proxy comes first in the list but has a less urgent kind, so position decides only between
// the two problems of the same kind.
TEST(MenuProblemsTest, MostUrgentKeepsTheFirstOfTheLowestKind) {
    // An empty list gives a null pointer, so callers must check before using the result.
    EXPECT_EQ(MenuProblem::mostUrgent({}), nullptr);
    const std::vector<MenuProblem> list{{.kind = Kind::proxy, .title = "proxy"},
                                        {.kind = Kind::ownLookups, .title = "first"},
                                        {.kind = Kind::ownLookups, .title = "second"},
                                        {.kind = Kind::splitRoutes, .title = "split"}};
    EXPECT_EQ(MenuProblem::mostUrgent(list)->title, "first");
}

// Runs through a whole bridge and its test clock, so the delay, the timer and the announced state
// change are checked together.
TEST(MenuProblemsTest, Lasting) {
    testing::BridgeWorld world;
    auto& time = world.time;
    auto status = enforcing();
    status.rulesFailed = true;
    auto& bridge = *world.bridge;
    // The first sight only starts the 10 seconds; nothing is shown yet.
    EXPECT_TRUE(bridge.menuProblems(status).empty());
    const auto first = platform::now();
    time.advance(4);
    EXPECT_TRUE(bridge.menuProblems(status).empty());
    // The deadline still counts from the first sight. Asking again after 4 s must not push it to
    // 14 s.
    EXPECT_EQ(bridge.problems.problemCheck, first.adding(10));

    const int before = world.stateChanges;
    // Now exactly 10 s have passed, which is the deadline but not yet the 10.1 s at which the
    // timer runs.
    time.advance(6);
    EXPECT_EQ(world.stateChanges, before) << "the re-check waits for the deadline and 0.1 s";
    time.advance(0.1);
    // The timer announces one change, which is what makes the menu ask again; the problem wouldn't
    // appear by itself.
    EXPECT_EQ(world.stateChanges, before + 1);
    EXPECT_FALSE(bridge.problems.problemCheck);
    EXPECT_EQ(titles(bridge.menuProblems(status)), std::vector<std::string>{"Filter rules not accepted"});

    // Gone and back: the 10 seconds start again.
    status.rulesFailed.reset();
    // Asking while the problem is absent is what clears its start time.
    EXPECT_TRUE(bridge.menuProblems(status).empty());
    EXPECT_TRUE(bridge.problems.problemSince.empty());
    status.rulesFailed = true;
    EXPECT_TRUE(bridge.menuProblems(status).empty());
    // At 9.9 s it is still hidden; another 0.2 s makes 10.1 s, past the limit.
    time.advance(9.9);
    EXPECT_TRUE(bridge.menuProblems(status).empty());
    time.advance(0.2);
    EXPECT_EQ(bridge.menuProblems(status).size(), 1u);
}

TEST(MenuProblemsTest, AnEarlierDeadlineReplacesALaterOne) {
    std::vector<std::pair<Date, double>> armed;
    MenuProblems problems([&](Date deadline, double delay) { armed.push_back({deadline, delay}); });
    // The first sight sets the deadline to now + 10 and arms a check with a delay of 10.1 s. The
    // second problem, seen 3 s later, would be due at now + 13, so the check already armed comes
    // first and is kept.
    EXPECT_FALSE(problems.lasted("split-routes", now));
    EXPECT_FALSE(problems.lasted("rules-failed", now.adding(3)));
    ASSERT_EQ(armed.size(), 1u) << "a later deadline leaves the earlier check";
    EXPECT_DOUBLE_EQ(armed[0].second, 10.1);
    // Puts a later check in place by hand. The routes problem was first seen at now, so it is
    // still due at now + 10, which is earlier than now + 20 and arms a new check.
    problems.problemCheck = now.adding(20);
    EXPECT_FALSE(problems.lasted("split-routes", now.adding(5)));
    ASSERT_EQ(armed.size(), 2u);
    EXPECT_EQ(armed[1].first, now.adding(10));
    // A check is recognised by its deadline: the one for now + 20 no longer matches problemCheck
    // and is turned away, while the one for now + 10 is accepted.
    EXPECT_FALSE(problems.recheckDue(now.adding(20))) << "the replaced check does nothing";
    EXPECT_TRUE(problems.recheckDue(now.adding(10)));
}

// No rule means that the site has no country condition, which differs from a rule with an empty
// list.
Site site(std::string host, std::optional<CountryRule> rule, std::optional<std::string> name = std::nullopt) {
    Site made;
    made.host = std::move(host);
    made.name = std::move(name);
    made.rule = std::move(rule);
    return made;
}

FilterEvent siteEvent(Date time, std::optional<std::string> site, std::optional<std::string> state,
                      std::optional<std::string> country = std::nullopt) {
    // The site is also needed by the constructor, so it may be moved into the field only
    // afterwards.
    FilterEvent event(time, site, std::nullopt, "443", "app", true, 1, std::nullopt, "allowlist");
    event.site = std::move(site);
    event.siteState = std::move(state);
    event.siteCountry = std::move(country);
    return event;
}

TEST(MenuProblemsTest, ClosedSite) {
    const std::vector<Site> sites{site("a.example", CountryRule{CountryRule::Kind::only, {"DE", "FR"}}, "Site A"),
                                  site("b.example", std::nullopt)};
    FilterStatus status = enforcing();
    // Only events with a site state count. The newest has none, so the one from 20 s ago is used,
    // ahead of the older one for b.example.
    status.recent = {siteEvent(now.adding(-30), "b.example", "unmeasurable"),
                     siteEvent(now.adding(-20), "a.example", "notMet", "US"),
                     siteEvent(now.adding(-10), "a.example", std::nullopt)};
    auto closed = MenuProblems::closedSiteProblem(status, sites, now);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->title, "Site A is blocked");
    EXPECT_EQ(closed->rule, "only:DE,FR");
    EXPECT_EQ(closed->host, "a.example");
    // Counted from now and not from the event: this event is 20 s old and the one at the end of
    // the test 1 s, yet both give now + 60.
    EXPECT_EQ(closed->expires, now.adding(60));
    EXPECT_EQ(closed->detail, "The site's condition doesn't allow the country of the IP address (United States).");

    // The site-watch change plus 10 s is the start: not later is ignored.
    status.siteWatch = SiteWatchReport{.changedAt = now.adding(-30)};
    closed = MenuProblems::closedSiteProblem(status, sites, now);
    // The change 30 s ago puts the start at now - 20. The event for a.example falls exactly on it
    // and the one for b.example before it, so both are ignored.
    EXPECT_FALSE(closed);
    // One second of room: the start is now - 31, so both events count again and the newer one
    // wins.
    status.siteWatch = SiteWatchReport{.changedAt = now.adding(-41)};
    EXPECT_EQ(MenuProblems::closedSiteProblem(status, sites, now)->host, "a.example");

    // An event 60 s old is ignored; one just under is used.
    status.siteWatch.reset();
    status.recent = {siteEvent(now.adding(-60), "a.example", "notMet")};
    EXPECT_FALSE(MenuProblems::closedSiteProblem(status, sites, now));
    status.recent = {siteEvent(now.adding(-59.9), "b.example", "unmeasurable")};
    closed = MenuProblems::closedSiteProblem(status, sites, now);
    ASSERT_TRUE(closed);
    // A site without a rule still gets a rule text, so the problem can be told apart from one
    // under a real condition.
    EXPECT_EQ(closed->rule, "any:");
    EXPECT_EQ(closed->detail, "The country of the IP address couldn't be checked.");

    const struct {
        std::optional<std::string> state;
        std::optional<std::string> country;
        std::optional<bool> inTurn;
        std::string detail;
    } details[] = {
        {"notMet", "", std::nullopt, "The country of the IP address is unknown."},
        {"notMet", std::nullopt, std::nullopt, "The country of the IP address is unknown."},
        {"notMet", "DE,,FR", true, "The site's condition doesn't allow some of the countries it sees (Germany, France)."},
        {"unverified", "DE", std::nullopt, "The country of the IP address hasn't been checked yet."},
    };
    for (const auto& row : details) {
        // The sites stay the same, so each row's detail depends only on the event's state,
        // countries and siteInTurn.
        auto event = siteEvent(now.adding(-1), "a.example", row.state, row.country);
        event.siteInTurn = row.inTurn;
        status.recent = {event};
        EXPECT_EQ(MenuProblems::closedSiteProblem(status, sites, now)->detail, row.detail);
    }

    // An unknown site, or an event naming none, gives nothing.
    status.recent = {siteEvent(now.adding(-1), "c.example", "notMet"), siteEvent(now.adding(-1), std::nullopt, "notMet")};
    EXPECT_FALSE(MenuProblems::closedSiteProblem(status, sites, now));

    // A new rule gives a new notice identifier; the notice is told once.
    MenuProblems problems([](Date, double) {});
    // From here the sites go in through the facts, so the closed site takes the same path as the
    // other problems.
    auto facts = baseFacts();
    facts.sites = {site("a.example", CountryRule{CountryRule::Kind::only, {"DE"}})};
    status.recent = {siteEvent(now.adding(-1), "a.example", "notMet", "US")};
    bool settling = false;
    const auto before = problems.problems(status, facts, settling, now);
    // Only the rule changes, not the event. The rule is part of the identifier, so the notice
    // counts as new although each one is told once.
    facts.sites[0].rule->countries.push_back("FR");
    const auto after = problems.problems(status, facts, settling, now);
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(before[0].notice->id, "site-closed-a.example only:DE");
    EXPECT_EQ(after[0].notice->id, "site-closed-a.example only:DE,FR");
    EXPECT_TRUE(after[0].notice->once);
    // A closed site is named by its host in subject, whereas the own DNS problem above uses
    // program and leaves subject empty.
    EXPECT_EQ(after[0].subject, "a.example");
    EXPECT_EQ(after[0].expires, now.adding(60));
}

}  // namespace
}  // namespace fenwarden
