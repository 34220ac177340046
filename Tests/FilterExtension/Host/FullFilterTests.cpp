/*
 * Drives FullFilter against a world of fakes: how a connection's route is chosen and counted,
 * which events reach split routes and the site watch, and how the control calls answer. Tests set
 * fields of FakeWorld, call the filter, then read back what the fakes recorded or what the count
 * of open connections reports. The fakes complete their callbacks before returning, so the thread
 * a reply arrives on is the filter's choice. Replies that come from another thread are waited for
 * with time.settle() before they are read.
 */
#include "FilterExtension/Host/FullFilter.h"

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FenwardenFilter/FlowFilter/Connection.h"
#include "FenwardenRules/Addresses/IPNetwork.h"
#include "FilterExtension/Host/TamselWatch.h"
#include "FilterExtension/SiteWatch/RealNetworks.h"
#include "FilterExtension/SiteWatch/SiteExitWatch.h"
#include "FilterExtension/SplitRoutes/SplitRoutes.h"
#include "FilterExtension/Statistics/OpenConnections.h"
#include "Platform/Data/JSON.h"
#include "Platform/Dispatch/ManualTimeScope.h"
#include "Platform/Storage/Files.h"
#include "Support/TemporaryFolder.h"

namespace fenwarden::testing {
namespace {

using Route = TrafficReport::Route;
using Kind = ProxyWatch::Holder::Kind;
namespace fs = std::filesystem;

class FakeSplitRoutes final : public SplitRoutes {
public:
    void changed() override { ++changes; }
    bool hasTimer() override { return timer; }
    bool hasPlan() override { return plan; }
    bool isSettling() override { return settling; }
    // Addresses are appended call by call, while askedNames holds just the names of the latest
    // call. The answer is the same for any address, so a nullopt from the filter means it held the
    // question back.
    std::optional<std::string> listedSite(const IPNetwork& address, const std::vector<std::string>& names) override {
        asked.push_back(address.address());
        askedNames = names;
        return "listed.example";
    }
    SplitRoutesReport report() override { return SplitRoutesReport{true, 3, 1}; }

    bool timer = false;
    bool plan = false;
    bool settling = false;
    int changes = 0;
    std::vector<std::string> asked;
    std::vector<std::string> askedNames;
};

// Fails the test when its own lock is held by the thread that calls in: the
// real watch takes it itself, and the lock is not recursive.
class RecordingSiteWatch final : public SiteExitWatch {
public:
    void networkChanged() override {
        // Tested before the guard below, so a caller that breaks the rule gets a failure and a
        // return instead of a thread blocked on itself.
        if (lock.heldByCurrentThread()) {
            ADD_FAILURE() << "entered with the watch's lock held";
            return;
        }
        std::lock_guard guard(lock);
        ++changes;
    }
    // Takes the lock as well, so addStatus must not hold it when it asks. Without sites there is
    // no report, which leaves the siteWatch field of the status empty.
    std::optional<SiteWatchReport> report() override {
        std::lock_guard guard(lock);
        if (settings.sites.empty()) return std::nullopt;
        return SiteWatchReport{};
    }

    int changes = 0;
};

class FixedTamsel final : public TamselWatch {
public:
    // Both folders lie inside the test's temporary folder, so the settings test can put the
    // sibling's files under tamsel there.
    explicit FixedTamsel(const fs::path& folder)
        : TamselWatch(Folders{folder / "tamsel", folder / "install"}, Neighbours::standard(folder / "install")) {}
    void start() override {}
    bool protecting() override { return protects; }
    bool protects = false;
};

class NoWriter final : public OpenConnections::Writer {
public:
    bool writeFile(platform::ByteSpan, const fs::path& url) override {
        ADD_FAILURE() << "wrote " << url;
        return false;
    }
};

class FixedRealNetworks final : public RealNetworks {
public:
    void first(double wait, Completion completion) override {
        waited = wait;
        completion(network);
    }
    std::optional<std::string> network = "eth0";
    double waited = 0;
};

// A world of fakes the test sets up field by field.
class FakeWorld final : public FullFilter::Neighbours {
public:
    explicit FakeWorld(const fs::path& folder) : tamselWatch(folder) {}

    SplitRoutes& splitRoutes() override { return routes; }
    SiteExitWatch& siteWatch() override { return watch; }
    OpenConnections& statistics() override { return *counts; }
    TamselWatch& tamsel() override { return tamselWatch; }
    RealNetworks& realNetworks() override { return networks; }

    FilterConfig configuration() override { return config; }
    void adopt(const std::vector<SecureConnectionApp>& apps) override { adopted = apps; }
    std::optional<std::string> defaultRoute(bool) override { return route; }
    // A tunnel is told by its name here: tun0 is one, eth0 is not. Tests choose between them
    // through route or a connection's out field.
    bool isTunnel(const std::string& interface) override { return interface.starts_with("tun"); }
    bool defaultIsTunnel() override { return defaultTunnel; }
    bool hasTunnel() override { return guardTunnel; }
    std::vector<std::string> lookedUpNames(const std::string& address) override {
        return address == "198.20.0.1" ? std::vector<std::string>{"cdn.example"} : std::vector<std::string>{};
    }
    std::optional<std::string> country(const std::string& ip) override {
        // Knows a country for the address makeConnection uses and for no other, so a followed
        // connection that shows NL was looked up by that address.
        return ip == "203.0.113.5" ? std::optional<std::string>("NL") : std::nullopt;
    }
    std::vector<LaunchedProgram> launchedPrograms(const LaunchedQuery&) override { return {LaunchedProgram{}}; }
    void exitAddress(const std::string& site, std::vector<Echo> echoes, std::optional<std::string> interface,
                     AddressCompletion completion) override {
        measured = {site, interface.value_or("-")};
        measuredEchoes = echoes;
        completion(exit);
    }

    FakeSplitRoutes routes;
    RecordingSiteWatch watch;
    // Stands before counts because members are built in order of declaration and counts is
    // constructed with it.
    NoWriter writer;
    std::unique_ptr<OpenConnections> counts = std::make_unique<OpenConnections>(std::nullopt, writer, true, true);
    FixedTamsel tamselWatch;
    FixedRealNetworks networks;
    FilterConfig config;
    std::vector<SecureConnectionApp> adopted;
    std::optional<std::string> route = "eth0";
    bool defaultTunnel = false;
    bool guardTunnel = false;
    std::optional<std::string> exit;
    std::pair<std::string, std::string> measured;
    std::vector<Echo> measuredEchoes;
};

class FullFilterTest : public ::testing::Test {
protected:
    std::optional<TrafficReport::Connection> openConnection(const platform::UUID& flow) {
        for (const auto& connection : world.counts->report().open) {
            if (connection.id == flow) return connection;
        }
        return std::nullopt;
    }

    // The order matters: folder gives world its path and world gives filter its neighbours, so
    // each must exist before the next. Manual time is set up first and torn down last, around
    // them.
    platform::ManualTimeScope time;
    testsupport::TemporaryFolder folder{"fenwarden-full"};
    FakeWorld world{folder.path()};
    FullFilter filter{world};
};

// The starting point for the route cases: allowed as unlisted, through the tunnel, with host,
// address and program known. Unchanged, it gives Route::secure, app tech.example.app, address
// example.com and country NL.
Connection makeConnection() {
    Connection connection;
    connection.host = "example.com";
    connection.ip = "203.0.113.5";
    connection.decision = Policy::Decision::allow(Policy::Reason::unlisted);
    connection.path = Policy::Path::tunnel;
    connection.program.bundle = "tech.example.app";
    connection.program.identifier = "app";
    connection.program.path = "/usr/bin/app";
    connection.program.appTeam = "TEAM";
    return connection;
}

struct ProgramFacts {
    std::optional<std::string> bundle{};
    std::optional<std::string> team{};
    std::optional<std::string> path{};
    std::optional<std::string> appTeam{};
};

AppIdentity programOf(const ProgramFacts& facts) {
    AppIdentity program;
    program.bundle = facts.bundle;
    program.team = facts.team;
    program.path = facts.path;
    program.appTeam = facts.appTeam;
    return program;
}

ProxyWatch::Found proxyHeldBy(Kind kind) { return ProxyWatch::Found{{"127.0.0.1", "8080"}, {kind, std::nullopt}}; }

TEST_F(FullFilterTest, RoutesAndFollowedConnections) {
    using Change = std::function<void(Connection&, FakeWorld&)>;
    // A row with an empty route expects the connection not to be followed. The defaults for app,
    // address and country are what makeConnection yields, so a row names them where its result
    // differs.
    struct Case {
        const char* label;
        Change change;
        std::optional<Route> route;
        std::string app = "tech.example.app";
        std::string address = "example.com";
        std::optional<std::string> country = "NL";
    };
    const auto allow = [](Policy::Reason reason) { return Policy::Decision::allow(reason); };
    const Case cases[] = {
        {"through the tunnel", [](Connection&, FakeWorld&) {}, Route::secure},
        {"allowed for dns", [&](Connection& c, FakeWorld&) { c.decision = allow(Policy::Reason::dns); }, {}},
        {"allowed for local, no country though known",
         [&](Connection& c, FakeWorld&) { c.decision = allow(Policy::Reason::local); }, Route::local,
         "tech.example.app", "example.com", std::nullopt},
        {"allowed for sign-in",
         [&](Connection& c, FakeWorld&) { c.decision = allow(Policy::Reason::signIn); }, Route::directSignIn},
        {"proxy client, through the proxy",
         [](Connection& c, FakeWorld&) {
             // The flag decides here: with a client holding the proxy, a connection through it
             // counts as secure, and the next row, without the flag, as proxy.
             c.proxy = proxyHeldBy(Kind::client);
             c.throughProxy = true;
         },
         Route::secure},
        {"proxy client, not through it", [](Connection& c, FakeWorld&) { c.proxy = proxyHeldBy(Kind::client); },
         Route::proxy},
        {"proxy of a program", [](Connection& c, FakeWorld&) { c.proxy = proxyHeldBy(Kind::program); },
         Route::proxy},
        {"proxy of a device, allowed for dns",
         [&](Connection& c, FakeWorld&) {
             // A DNS allowance alone leaves a connection unfollowed, as an earlier row shows. The
             // device's proxy takes precedence, so this one is still followed, as proxy.
             c.proxy = proxyHeldBy(Kind::device);
             c.decision = allow(Policy::Reason::dns);
         },
         Route::proxy},
        {"proxy on the internet, allowed as listed",
         [&](Connection& c, FakeWorld&) {
             // A proxy on the internet does not give Route::proxy. The reason for the allowance
             // settles the route, so listed gives directListed although the path is still the
             // tunnel.
             c.proxy = proxyHeldBy(Kind::internet);
             c.decision = allow(Policy::Reason::listed);
         },
         Route::directListed},
        {"builder going directly",
         [](Connection& c, FakeWorld&) {
             // Of the three builder rows, the direct and the missing path give secureServer, while
             // a builder whose path is the tunnel stays secure like other programs.
             c.builder = true;
             c.path = Policy::Path::direct;
         },
         Route::secureServer},
        {"builder through the tunnel", [](Connection& c, FakeWorld&) { c.builder = true; }, Route::secure},
        {"builder without a path",
         [](Connection& c, FakeWorld&) {
             c.builder = true;
             c.path.reset();
         },
         Route::secureServer},
        {"transport", [](Connection& c, FakeWorld&) { c.path = Policy::Path::transport; }, Route::secureServer},
        {"direct and blocked",
         [](Connection& c, FakeWorld&) {
             // A blocked connection is followed too, as direct. The next row keeps the path but
             // allows it as shared, which turns the route into directListed.
             c.path = Policy::Path::direct;
             c.decision = Policy::Decision::block();
         },
         Route::direct},
        {"direct, allowed as shared",
         [&](Connection& c, FakeWorld&) {
             c.path = Policy::Path::direct;
             c.decision = allow(Policy::Reason::shared);
         },
         Route::directListed},
        {"no path, leaving by a tunnel",
         [](Connection& c, FakeWorld&) {
             // With no path, the outgoing interface is asked: tun0 is a tunnel, so the route is
             // secure. The next row leaves by eth0, which does not settle the route, so that
             // connection is not followed.
             c.path.reset();
             c.out = "tun0";
         },
         Route::secure},
        {"no path, leaving by a real network",
         [](Connection& c, FakeWorld&) {
             c.path.reset();
             c.out = "eth0";
         },
         {}},
        {"no path, no interface", [](Connection& c, FakeWorld&) { c.path.reset(); }, {}},
        {"no path or address, default route into a tunnel",
         [](Connection& c, FakeWorld& w) {
             // With path, address and interface missing, the world's default route decides. The
             // country is gone too, since it is looked up by address.
             c.path.reset();
             c.ip.reset();
             w.defaultTunnel = true;
         },
         Route::secure, "tech.example.app", "example.com", std::nullopt},
        {"no path or address, refused, no tunnel up",
         [](Connection& c, FakeWorld&) {
             // Refused with no tunnel up, the flow counts as direct. In the next row a tunnel is
             // up, so a refusal with the same facts missing leaves the route open and the
             // connection is not followed.
             c.path.reset();
             c.ip.reset();
             c.decision = Policy::Decision::wait();
         },
         Route::direct, "tech.example.app", "example.com", std::nullopt},
        {"no path or address, refused, a tunnel up",
         [](Connection& c, FakeWorld& w) {
             c.path.reset();
             c.ip.reset();
             c.decision = Policy::Decision::refuse();
             w.guardTunnel = true;
         },
         {}},
        {"no path or address, allowed, a tunnel up",
         [](Connection& c, FakeWorld& w) {
             // Allowed as unlisted while a tunnel is up, the flow has nothing that tells its way,
             // so it is not followed. In the next row the listed reason is enough for
             // directListed.
             c.path.reset();
             c.ip.reset();
             w.guardTunnel = true;
         },
         {}},
        {"no path or address, allowed as listed",
         [&](Connection& c, FakeWorld&) {
             c.path.reset();
             c.ip.reset();
             c.decision = allow(Policy::Reason::listed);
         },
         Route::directListed, "tech.example.app", "example.com", std::nullopt},
        {"program known by identifier, no host",
         [](Connection& c, FakeWorld&) {
             c.program.bundle.reset();
             c.host.reset();
         },
         Route::secure, "app", "203.0.113.5"},
        {"program known by path", [](Connection& c, FakeWorld&) { c.program = programOf({.path = "/opt/x"}); },
         Route::secure, "/opt/x"},
        {"program and address unknown",
         [](Connection& c, FakeWorld&) {
             c.program = AppIdentity{};
             c.host.reset();
             c.ip.reset();
         },
         Route::secure, "?", "?", std::nullopt},
    };
    for (const auto& row : cases) {
        Connection connection = makeConnection();
        // Rows share one world, so tunnel flags set by a previous row are cleared before this
        // row's change runs.
        world.defaultTunnel = world.guardTunnel = false;
        row.change(connection, world);
        EXPECT_EQ(filter.route(connection), row.route) << row.label;

        const auto flow = platform::UUID::random();
        EXPECT_EQ(filter.follows(connection, flow), row.route.has_value()) << row.label;
        const auto followed = openConnection(flow);
        // Stops the test before an empty optional is dereferenced. Past this point followed and
        // row.route are both set or both empty, and the empty case goes on to the next row.
        ASSERT_EQ(followed.has_value(), row.route.has_value()) << row.label;
        if (!followed) continue;
        EXPECT_EQ(followed->route, *row.route) << row.label;
        EXPECT_EQ(followed->app, row.app) << row.label;
        EXPECT_EQ(followed->address, row.address) << row.label;
        EXPECT_EQ(followed->country, row.country) << row.label;
        EXPECT_EQ(followed->opened, time.clock().now()) << row.label;
    }
}

TEST_F(FullFilterTest, FollowedConnectionsNameTheirProgramFile) {
    const auto fileOf = [&](const ProgramFacts& facts) {
        Connection connection = makeConnection();
        connection.program = programOf(facts);
        const auto flow = platform::UUID::random();
        EXPECT_TRUE(filter.follows(connection, flow));
        return openConnection(flow)->file;
    };
    using File = TrafficReport::ProgramFile;
    // The program's own team wins over appTeam, which fills in when team is missing. A file
    // without a path is still named by its team; with neither path nor team, as in the last line,
    // there is no file.
    EXPECT_EQ(fileOf({.team = "OWN", .path = "/usr/bin/a", .appTeam = "APP"}), (File{"/usr/bin/a", "OWN"}));
    EXPECT_EQ(fileOf({.path = "/usr/bin/a", .appTeam = "APP"}), (File{"/usr/bin/a", "APP"}));
    EXPECT_EQ(fileOf({.appTeam = "APP"}), (File{std::nullopt, "APP"}));
    EXPECT_EQ(fileOf({.bundle = "b"}), std::nullopt);
}

TEST_F(FullFilterTest, AFlowThatWentDirectlyIsCountedByItsReason) {
    // The flow is first followed as secure, so the route read back comes from wentDirectly. Listed
    // and shared both count as directListed, sign-in has its own route, and a missing reason or
    // the tunnel reason counts as plain direct.
    const std::pair<std::optional<Policy::Reason>, Route> cases[] = {
        {std::nullopt, Route::direct},
        {Policy::Reason::listed, Route::directListed},
        {Policy::Reason::shared, Route::directListed},
        {Policy::Reason::signIn, Route::directSignIn},
        {Policy::Reason::tunnel, Route::direct},
    };
    for (const auto& [reason, route] : cases) {
        const auto flow = platform::UUID::random();
        ASSERT_TRUE(filter.follows(makeConnection(), flow));
        filter.wentDirectly(flow, reason);
        EXPECT_EQ(openConnection(flow)->route, route) << (reason ? toString(*reason) : "none");
    }
}

TEST_F(FullFilterTest, ListedSitesAreAskedOnlyForOutsideAddresses) {
    struct Case {
        const char* address;
        std::optional<std::string> site;
    };
    const Case cases[] = {
        {"198.19.0.1", std::nullopt},  // handed out by proxies and tunnels
        {"198.18.0.1", std::nullopt},
        {"192.168.1.10", std::nullopt},
        {"fe80::1", std::nullopt},
        {"example.com", std::nullopt},
        {"", std::nullopt},
        {"198.20.0.1", "listed.example"},
        {"2001:db8::1", "listed.example"},
    };
    for (const auto& row : cases) EXPECT_EQ(filter.listedSite(row.address), row.site) << row.address;
    // Two entries for eight rows: the others were answered without asking split routes at all.
    EXPECT_EQ(world.routes.asked, (std::vector<std::string>{"198.20.0.1", "2001:db8::1"}));

    world.routes.askedNames.clear();
    filter.listedSite("198.20.0.1");
    EXPECT_EQ(world.routes.askedNames, std::vector<std::string>{"cdn.example"});
    EXPECT_FALSE(filter.wantsName("not an address"));
}

TEST_F(FullFilterTest, ANetworkChangeReachesTheSiteWatchOnlyWithSitesAndNeverUnderItsLock) {
    filter.networkChanged();
    EXPECT_EQ(world.watch.changes, 0);
    EXPECT_EQ(world.routes.changes, 1);

    // From here a site is watched. The watch's count goes from 0 to 1, while split routes, told of
    // both network changes, go from 1 to 2.
    world.watch.settings.sites = {SiteWatchSettings::Site{"example.com", true, {"NL"}, {}}};
    EXPECT_TRUE(filter.watchesSites());
    filter.networkChanged();
    EXPECT_EQ(world.watch.changes, 1);
    EXPECT_EQ(world.routes.changes, 2);
}

TEST_F(FullFilterTest, SplitRouteQuestionsFollowThePlan) {
    EXPECT_FALSE(filter.readsAnswers());
    // Answers are read while routes are settling or while a plan stands; either is enough.
    // Following the network is a separate question: with a plan but no timer it is still false,
    // and the timer turns it on.
    world.routes.settling = true;
    EXPECT_TRUE(filter.readsAnswers());
    world.routes.settling = false;
    world.routes.plan = true;
    EXPECT_TRUE(filter.readsAnswers());
    EXPECT_FALSE(filter.followsNetwork());
    world.routes.timer = true;
    EXPECT_TRUE(filter.followsNetwork());
}

TEST_F(FullFilterTest, RuleChangesSwitchCountingAndReplanRoutes) {
    const auto flow = platform::UUID::random();
    ASSERT_TRUE(filter.follows(makeConnection(), flow));
    filter.traffic(flow, 100, 50, false);
    EXPECT_EQ(world.counts->report().today.secure, 150);

    world.config.trafficStatistics = false;
    filter.rulesChanged();
    // The earlier 100 and 50 made the 150 counted as secure. This is the same flow, opened before
    // counting was switched off, and its new figures must leave that total alone.
    filter.traffic(flow, 300, 50, false);
    EXPECT_EQ(world.counts->report().today.secure, 150);
    EXPECT_EQ(world.routes.changes, 1);
}

TEST_F(FullFilterTest, TheStatusGainsTheSiblingSiteWatchAndSplitRoutes) {
    struct Case {
        const char* label;
        bool protects;
        bool splitRoutes;
        bool sites;
        std::optional<std::string> proxyClient;
    };
    const Case cases[] = {
        {"nothing on", false, false, false, std::nullopt},
        {"sibling protects", true, false, false, std::nullopt},
        {"split routes on", false, true, false, std::nullopt},
        {"sites watched", false, false, true, std::nullopt},
        {"proxy client", false, false, false, "client.example"},
    };
    for (const auto& row : cases) {
        world.tamselWatch.protects = row.protects;
        world.config.splitRoutes = row.splitRoutes;
        world.watch.settings.sites.clear();
        if (row.sites) world.watch.settings.sites.push_back({"example.com", true, {"NL"}, {}});
        FilterStatus status;
        status.proxyClient = row.proxyClient;
        filter.addStatus(status);
        // The sibling's flag is set to true or false in every row, while the split-route and site
        // reports are present just when their feature is on. A proxy client in the status is
        // enough for tunnelUp.
        EXPECT_EQ(status.yieldedToTamsel, std::optional(row.protects)) << row.label;
        EXPECT_EQ(status.splitRoutes.has_value(), row.splitRoutes) << row.label;
        EXPECT_EQ(status.siteWatch.has_value(), row.sites) << row.label;
        EXPECT_EQ(status.tunnelUp, row.proxyClient.has_value()) << row.label;
        // The key itself is written whatever the flag says.
        EXPECT_TRUE(nlohmann::json(status).contains("yieldedToTamsel")) << row.label;
    }
}

// Records the replies of one control operation and the threads they came on.
struct Replies {
    std::mutex lock;
    std::vector<platform::Bytes> documents;
    std::vector<std::thread::id> threads;

    // The closure holds a pointer to this object, so a test must let outstanding replies arrive
    // before it goes out of scope. Entries with the same index in documents and threads belong to
    // one reply.
    FullControl::DataReply reply() {
        return [this](platform::Bytes document) {
            std::lock_guard guard(lock);
            documents.push_back(std::move(document));
            threads.push_back(std::this_thread::get_id());
        };
    }
    size_t count() {
        std::lock_guard guard(lock);
        return documents.size();
    }
};

TEST_F(FullFilterTest, DocumentRepliesComeOnceFromAnotherThread) {
    const std::string query = R"({"entries":["/usr/bin/a"],"except":{}})";
    const std::pair<const char*, std::function<void(FullControl::DataReply)>> operations[] = {
        {"days", [&](FullControl::DataReply reply) { filter.trafficDays(7, std::move(reply)); }},
        {"months", [&](FullControl::DataReply reply) { filter.trafficMonths(std::move(reply)); }},
        {"addresses", [&](FullControl::DataReply reply) { filter.addresses("7", std::move(reply)); }},
        {"launched",
         [&](FullControl::DataReply reply) {
             filter.launchedPrograms(platform::Bytes(query.begin(), query.end()), std::move(reply));
         }},
    };
    for (const auto& [label, operation] : operations) {
        Replies replies;
        operation(replies.reply());
        // Waits for the reply from the other thread, which also keeps the Replies object alive
        // until its closure has run.
        time.settle();
        ASSERT_EQ(replies.count(), 1u) << label;
        EXPECT_NE(replies.threads[0], std::this_thread::get_id()) << label;
        EXPECT_TRUE(platform::parseJSON(platform::asText(replies.documents[0]))) << label;
    }
}

TEST_F(FullFilterTest, ArgumentsThatGiveNothingAreAnsweredAtOnce) {
    // These arguments are rejected in the calling thread, so the empty reply is there before
    // settle() runs, and settling afterwards must not bring a second one. The byte 0xff cannot
    // occur in UTF-8, so two of the inputs are not valid text.
    const std::pair<const char*, std::function<void(FullControl::DataReply)>> operations[] = {
        {"span 0", [&](FullControl::DataReply reply) { filter.addresses("0", std::move(reply)); }},
        {"span of text", [&](FullControl::DataReply reply) { filter.addresses("\xff days", std::move(reply)); }},
        {"query not JSON",
         [&](FullControl::DataReply reply) { filter.launchedPrograms(platform::Bytes{'{', 0xff}, std::move(reply)); }},
        {"query without its keys",
         [&](FullControl::DataReply reply) { filter.launchedPrograms(platform::Bytes{'{', '}'}, std::move(reply)); }},
    };
    for (const auto& [label, operation] : operations) {
        Replies replies;
        operation(replies.reply());
        ASSERT_EQ(replies.count(), 1u) << label;
        EXPECT_EQ(replies.threads[0], std::this_thread::get_id()) << label;
        EXPECT_TRUE(replies.documents[0].empty()) << label;
        time.settle();
        EXPECT_EQ(replies.count(), 1u) << label;
    }
}

TEST_F(FullFilterTest, TheExternalAddressIsMeasuredPastTheTunnel) {
    // Into a tunnel with no plan to route around it: nothing to measure.
    world.route = "tun0";
    Replies intoTunnel;
    filter.externalAddress("example.com", "dyn", intoTunnel.reply());
    ASSERT_EQ(intoTunnel.count(), 1u);
    EXPECT_TRUE(intoTunnel.documents[0].empty());

    Replies unanswered;
    // The default route is still tun0; the plan alone makes the difference and lets the filter
    // look for a real network.
    world.routes.plan = true;
    filter.externalAddress("example.com", "dyn", unanswered.reply());
    time.settle();
    ASSERT_EQ(unanswered.count(), 1u);
    EXPECT_TRUE(unanswered.documents[0].empty());
    EXPECT_EQ(world.networks.waited, 1.0);
    // Measured on eth0, the network FixedRealNetworks gave, and not on the tunnel. The world's
    // exit is unset at this point, so the measurement finds nothing and the reply is an empty
    // document.
    EXPECT_EQ(world.measured, (std::pair<std::string, std::string>{"example.com", "eth0"}));
    ASSERT_FALSE(world.measuredEchoes.empty());
    EXPECT_EQ(world.measuredEchoes, Echo::list("dyn"));

    Replies answered;
    world.exit = "198.51.100.7";
    filter.externalAddress("example.com", "", answered.reply());
    time.settle();
    ASSERT_EQ(answered.count(), 1u);
    EXPECT_NE(answered.threads[0], std::this_thread::get_id());
    // Country and org are present as empty strings instead of being left out. The nested braces
    // build a JSON object, since each inner pair starts with a string.
    EXPECT_EQ(platform::parseJSON(platform::asText(answered.documents[0])),
              nlohmann::json({{"ip", "198.51.100.7"}, {"country", ""}, {"org", ""}}));
}

TEST_F(FullFilterTest, TheSiblingsSettingsAreOfferedAndTakenOver) {
    Replies never;
    filter.tamselSettings(never.reply());
    ASSERT_EQ(never.count(), 1u);
    EXPECT_TRUE(never.documents[0].empty());

    // This must be the folder FakeWorld gives FixedTamsel, or the filter finds no settings.
    const fs::path data = folder.path() / "tamsel";
    fs::create_directories(data);
    ASSERT_TRUE(platform::writeFileAtomically(data / "memory.json",
                                              std::string_view(R"({"clientDecisions":{"vpn.app":"allowed"}})")));
    Replies programsOnly;
    filter.tamselSettings(programsOnly.reply());
    const auto document = platform::parseJSON(platform::asText(programsOnly.documents.at(0)));
    ASSERT_TRUE(document);
    // The memory file alone is enough for a document. The config key is left out, not empty, until
    // there is a config file, which the next call then picks up.
    EXPECT_FALSE(document->contains("config"));
    EXPECT_EQ((*document)["programs"].size(), 1u);

    ASSERT_TRUE(platform::writeFileAtomically(data / "config.json", std::string_view(R"({"mode":"observe"})")));
    Replies both;
    filter.tamselSettings(both.reply());
    const auto withConfig = platform::parseJSON(platform::asText(both.documents.at(0)));
    ASSERT_TRUE(withConfig);
    EXPECT_EQ((*withConfig)["config"]["mode"], "observe");

    // Takes the programs over through adopt, where the fake keeps the list. The id is the key
    // under clientDecisions in memory.json.
    filter.takeTamselPrograms();
    ASSERT_EQ(world.adopted.size(), 1u);
    EXPECT_EQ(world.adopted[0].id, "vpn.app");
}

}  // namespace
}  // namespace fenwarden::testing
