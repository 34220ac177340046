/*
 * These tests cover which processes count as holders of a tunnel device, when the sockets are
 * scanned again to find them, and how an identity is matched with them. Most use a fixture whose
 * fields answer the callbacks given to TunnelOwners, with counters for scans and identifications
 * and a clock moved by hand. Both owns and refresh can set off a scan; the owners found go to one
 * callback, and the endpoints and keys still in use to another. The last test scans real processes
 * that hold tun devices in network namespaces of their own.
 */
#include "FenwardenFilter/ProgramIdentity/TunnelOwners.h"

#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "FakeProcessTable.h"
#include "FenwardenFilter/SystemRules/TunnelGuard.h"
#include "Platform/Dispatch/ManualTimeScope.h"

using fenwarden::AppIdentity;
using fenwarden::TunnelGuard;
using fenwarden::TunnelOwners;
using platform::SocketRecord;

namespace {

// The kind is what makes the process with this record an owner; a process with nothing but UDP
// sockets is not one.
SocketRecord tunnelDevice() {
    SocketRecord record;
    record.kind = SocketRecord::Kind::tunnel;
    record.tunnelInterface = "tun0";
    return record;
}

SocketRecord udp(platform::Bytes remote, uint16_t port) {
    SocketRecord record;
    record.family = AF_INET;
    record.protocol = IPPROTO_UDP;
    record.localAddress = {10, 0, 0, 2};
    record.remoteAddress = std::move(remote);
    record.remotePort = port;
    return record;
}

// The signer is made from the path instead of a digest, so no such file has to exist.
AppIdentity program(int32_t pid, const std::string& path, std::optional<std::string> bundle = std::nullopt) {
    AppIdentity identity;
    identity.pid = pid;
    identity.path = path;
    identity.bundle = std::move(bundle);
    identity.signer = "file:" + path;
    return identity;
}

class TunnelOwnersTest : public ::testing::Test {
protected:
    // The callbacks read the fixture's fields when they are called, so a test may change sockets,
    // fingerprint or endpoints after make(). They hold `this`, so the result must not outlive the
    // fixture.
    TunnelOwners make() {
        TunnelOwners::Neighbours neighbours;
        neighbours.tunnelNames = [this] { return fingerprint; };
        neighbours.sockets = [this] {
            ++scans;
            return sockets;
        };
        // The user ID is ignored, and a pid that was not entered gives an empty identity, which
        // has no path. The count per pid shows whether a later scan asked again.
        neighbours.identify = [this](int32_t pid, std::optional<uint32_t>) {
            ++identified[pid];
            return identities.contains(pid) ? identities[pid] : AppIdentity{};
        };
        neighbours.exists = [this](int32_t pid) { return table.processes.contains(pid); };
        neighbours.clientEndpoints = [this] { return endpoints; };
        // Each call is kept as an entry of its own, so tests can check how often owners were
        // reported as well as which.
        neighbours.noteTunnelHolders = [this](const std::vector<TunnelOwners::Owner>& owners) {
            noted.push_back(owners);
        };
        neighbours.forgetOldEndpoints = [this](const std::set<std::string>& seen, const std::set<std::string>& keys) {
            forgotten.emplace_back(seen, keys);
        };
        return TunnelOwners(table, neighbours);
    }

    // A process holding a tunnel device, run by `path`.
    void addOwner(int32_t pid, const std::string& path, std::optional<std::string> bundle = std::nullopt) {
        // The pid goes into all three fakes: the table, so that the process exists; the
        // identities, so that it has a path; and the sockets, so that a scan finds its device.
        table.add(pid, {1, uint64_t(pid) * 1'000'000, path, 1, 0});
        identities[pid] = program(pid, path, std::move(bundle));
        sockets.push_back({pid, {tunnelDevice()}});
    }

    platform::ManualTimeScope time;
    FakeProcessTable table;
    // Returned by tunnelNames. A changed value tells the next refresh that the tunnel interfaces
    // differ from those of the last scan.
    std::string fingerprint;
    std::vector<std::pair<int32_t, std::vector<SocketRecord>>> sockets;
    std::map<int32_t, AppIdentity> identities;
    std::map<int32_t, int> identified;
    std::set<std::string> endpoints;
    int scans = 0;
    std::vector<std::vector<TunnelOwners::Owner>> noted;
    std::vector<std::pair<std::set<std::string>, std::set<std::string>>> forgotten;
};

TEST_F(TunnelOwnersTest, ScansAreRateLimitedByAgeFingerprintAndExits) {
    table.add(50, {1, 50'000'000, "/apps/stranger", 1, 0});
    TunnelOwners owners = make();
    // Nothing has been scanned yet, so the first question scans. Pid 50 holds no tunnel and is not
    // an owner.
    EXPECT_FALSE(owners.owns(program(50, "/apps/stranger")));
    EXPECT_EQ(scans, 1);
    time.advance(5);
    EXPECT_FALSE(owners.owns(program(50, "/apps/stranger")));
    EXPECT_EQ(scans, 1);  // within 10 s: no scan on its account

    time.advance(6);
    EXPECT_FALSE(owners.owns(program(50, "/apps/stranger")));
    EXPECT_EQ(scans, 2);  // 11 s: one scan on its account
    time.advance(11);
    // Another 11 s have passed, but the scan before was already made for this very instance, so
    // asking again costs nothing.
    EXPECT_FALSE(owners.owns(program(50, "/apps/stranger")));
    EXPECT_EQ(scans, 2);  // already looked for

    // A reused pid is another instance.
    table.add(50, {1, 60'000'000, "/apps/stranger", 2, 0});
    // The pid is the same but its table entry differs, so having looked for the old instance does
    // not count, and 11 s since scan 2 allow another.
    EXPECT_FALSE(owners.owns(program(50, "/apps/stranger")));
    EXPECT_EQ(scans, 3);

    // A new tunnel interface: the next refresh scans at once, at most once a second.
    addOwner(70, "/apps/vpn");
    fingerprint = "tun0#5";
    time.advance(0.5);
    // Only 0.5 s after scan 3 the changed fingerprint has to wait; after 0.6 s more, 1.1 s in all,
    // the same call scans.
    owners.refresh(std::nullopt, 300);
    EXPECT_EQ(scans, 3);
    time.advance(0.6);
    owners.refresh(std::nullopt, 300);
    EXPECT_EQ(scans, 4);
    ASSERT_EQ(owners.currentOwners().size(), 1u);
    EXPECT_EQ(owners.currentOwners()[0].path, "/apps/vpn");
    // Four scans but one report: the first three found no owner and had none before to report as
    // gone.
    ASSERT_EQ(noted.size(), 1u);

    // The owner's exit scans again and forgets whom it looked for.
    table.remove(70);
    // The sockets must go along with the table entry, or the scan set off by the exit would find
    // the device again.
    sockets.clear();
    time.advance(2);
    owners.refresh(std::nullopt, 300);
    EXPECT_EQ(scans, 5);
    EXPECT_TRUE(owners.currentOwners().empty());
    time.advance(11);
    // Pid 50 was looked for at scan 3, but the owner's exit cleared that memory, so it gets a scan
    // again once 11 s have passed.
    EXPECT_FALSE(owners.owns(program(50, "/apps/stranger")));
    EXPECT_EQ(scans, 6);

    // Past the caller's maximum age.
    time.advance(2);
    // Scan 6 is 2 s old here, well within the 300 s the caller accepts. After 300 s more it is 302
    // s old, and the refresh below scans.
    owners.refresh(std::nullopt, 300);
    EXPECT_EQ(scans, 6);
    time.advance(300);
    owners.refresh(std::nullopt, 300);
    EXPECT_EQ(scans, 7);
}

TEST_F(TunnelOwnersTest, ProcessesLookedForAreBoundedTo1024) {
    TunnelOwners owners = make();
    // This first scan is the 1 in the counts below; each later one is made on account of a single
    // pid.
    owners.refresh(std::nullopt, 300);
    // The range includes both ends: 100 to 1124 is 1025 processes, one more than fit. Steps of 11
    // s let each have its scan, and the first 1024, up to pid 1123, are remembered.
    for (int32_t pid = 100; pid <= 100 + 1024; ++pid) {
        table.add(pid, {1, uint64_t(pid), "/apps/p", 1, 0});
        time.advance(11);
        owners.owns(program(pid, "/apps/p"));
    }
    EXPECT_EQ(scans, 1 + 1025);
    time.advance(11);
    owners.owns(program(100 + 1024, "/apps/p"));  // never added: scans each time again
    EXPECT_EQ(scans, 1 + 1026);
    time.advance(11);
    owners.owns(program(100, "/apps/p"));  // remembered: no scan on its account
    EXPECT_EQ(scans, 1 + 1026);
}

TEST_F(TunnelOwnersTest, OwnersAreProgramsWithAPathNotOfTheSystemAndIdentitiesAreKept) {
    addOwner(70, "/apps/vpn", "com.vpn");
    addOwner(71, "/usr/sbin/openvpn");
    // Pids 71 and 72 hold a tunnel device just as 70 does, but one is a system program and the
    // other has no path, so neither becomes an owner. Pid 73 has a path to neither a device nor an
    // identity.
    identities[71].isApple = true;
    addOwner(72, "");
    identities[72].path.reset();
    sockets.push_back({73, {udp({0, 0, 0, 0}, 0)}});
    sockets[0].second.push_back(udp({0, 0, 0, 0}, 0));
    sockets[0].second.push_back(udp({192, 0, 2, 9}, 1194));
    endpoints = {"192.0.2.9 1194", "192.0.2.10 443"};
    TunnelOwners owners = make();
    owners.refresh(std::nullopt, 0);
    ASSERT_EQ(owners.currentOwners().size(), 1u);
    EXPECT_EQ(owners.currentOwners()[0],
              (TunnelOwners::Owner{70, "com.vpn", std::nullopt, std::nullopt, "/apps/vpn", "file:/apps/vpn"}));
    ASSERT_EQ(forgotten.size(), 1u);
    EXPECT_EQ(forgotten[0].first, std::set<std::string>{"192.0.2.9 1194"});
    EXPECT_EQ(forgotten[0].second, std::set<std::string>{"com.vpn"});

    // 400 s are past the maximum age of 300, so this refresh scans again, yet pid 70 is not
    // identified a second time.
    time.advance(400);
    owners.refresh(std::nullopt, 300);
    EXPECT_EQ(identified[70], 1);  // signed identities carried from scan to scan
}

TEST_F(TunnelOwnersTest, MatchingGoesByPidThenBundleThenTeam) {
    using Owner = TunnelOwners::Owner;
    const std::vector<Owner> owners{
        {10, "com.vpn", "TEAM", std::nullopt, "/apps/vpn", std::nullopt},
        {11, std::nullopt, "OTHER", std::nullopt, "/apps/other", std::nullopt},
    };
    const auto identity = [](std::optional<int32_t> pid, std::optional<std::string> bundle,
                             std::optional<std::string> team) {
        AppIdentity identity;
        identity.pid = pid;
        identity.bundle = std::move(bundle);
        identity.team = std::move(team);
        return identity;
    };
    // The pid wins even where the bundle differs. Pid 99 belongs to no owner, so those rows go on
    // to the bundle, and a bundle that is present settles it: "com.else" fails although TEAM fits.
    // The team counts just for an identity without a bundle.
    struct Row {
        const char* label;
        AppIdentity identity;
        bool matches;
    } rows[] = {
        {"same pid", identity(11, "com.else", std::nullopt), true},
        {"same bundle", identity(99, "com.vpn", std::nullopt), true},
        {"other bundle, same team", identity(99, "com.else", "TEAM"), false},
        {"no bundle, same team", identity(99, std::nullopt, "TEAM"), true},
        {"no bundle, second owner's team", identity(std::nullopt, std::nullopt, "OTHER"), true},
        {"nothing in common", identity(99, std::nullopt, "NONE"), false},
    };
    for (const auto& row : rows) EXPECT_EQ(TunnelOwners::matches(row.identity, owners), row.matches) << row.label;
}

TEST_F(TunnelOwnersTest, HoldingATunnel) {
    addOwner(70, "/apps/vpn");
    TunnelOwners owners = make();
    const auto identity = [](bool provider, bool apple, std::optional<uint32_t> euid, int32_t pid) {
        AppIdentity identity;
        identity.isTunnelProvider = provider;
        identity.isApple = apple;
        identity.euid = euid;
        identity.pid = pid;
        // Unlike the owner's path, so the rows with pid 70 can match by the pid alone; pid 5 holds
        // no tunnel.
        identity.path = "/apps/x";
        return identity;
    };
    // System programs fail in both columns, even as provider or root. Another tunnel provider
    // passes in both, whoever runs it. The rest need user 0: without the sandbox they must also
    // own a tunnel, as pid 70 does, while with it root is enough, as pid 5 shows.
    struct Row {
        const char* label;
        AppIdentity identity;
        bool holds, holdsSandboxed;
    } rows[] = {
        {"system tunnel provider", identity(true, true, 0, 5), false, false},
        {"tunnel provider of a user", identity(true, false, 501, 5), true, true},
        {"root owner of a tunnel", identity(false, false, 0, 70), true, true},
        {"root, no tunnel", identity(false, false, 0, 5), false, true},
        {"system program as root", identity(false, true, 0, 70), false, false},
        {"user owner of a tunnel", identity(false, false, 501, 70), false, false},
        {"no user", identity(false, false, std::nullopt, 70), false, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.identity.holdsTunnel(false, owners), row.holds) << row.label;
        EXPECT_EQ(row.identity.holdsTunnel(true, owners), row.holdsSandboxed) << row.label;
    }
}

}  // namespace

#include "FenwardenFilter/ProgramIdentity/ProgramFiles.h"
#include "ProgramFolders.h"
#include "Support/TestProcess.h"

namespace {

// Copies of the helper, each in a network namespace of its own holding a
// tun device: one installed as a system program, one as a user's program.
TEST(TunnelOwnersProcessTest, AProgramHoldingATunIsAnOwnerUnlessItIsASystemProgram) {
    ProgramFolders folders;
    const auto client = folders.folderFor("apps/vpn-client") / "vpn-client";
    const auto daemon = folders.folderFor("system/vpn-daemon") / "vpn-daemon";
    ASSERT_TRUE(TestProcess::copyTo(client) && TestProcess::copyTo(daemon));
    // Separate network namespaces let both helpers name their device tun0 without a clash.
    auto clientProcess = TestProcess::start(client, {"--unshare-net", "--tun", "tun0"});
    auto daemonProcess = TestProcess::start(daemon, {"--unshare-net", "--tun", "tun0"});
    ASSERT_TRUE(clientProcess && daemonProcess);
    // Asked before ready(), so that a machine that does not permit namespaces or tun devices skips
    // the test instead of failing it.
    if (clientProcess->refused() || daemonProcess->refused()) {
        GTEST_SKIP() << "no namespace or tun here: " << clientProcess->lastLine();
    }
    ASSERT_TRUE(clientProcess->ready() && daemonProcess->ready());

    fenwarden::ProgramFiles files{folders.anchors()};
    const fenwarden::SystemProcesses processes;
    // The standard callbacks for scanning sockets and for asking whether a process exists stay in
    // use; the others are replaced below.
    TunnelOwners::Neighbours neighbours = TunnelOwners::standardNeighbours();
    // Identifying through these files applies the temporary anchors, which make the daemon's copy
    // a system program. `files` is captured by reference and must outlive `owners`.
    neighbours.identify = [&files](int32_t pid, std::optional<uint32_t> euid) {
        return TunnelOwners::identifyRunning(pid, euid, files);
    };
    // The tunnels live in the helpers' namespaces; this one's interfaces play no part.
    neighbours.tunnelNames = [] { return std::string(); };
    std::vector<TunnelOwners::Owner> noted;
    neighbours.clientEndpoints = [] { return std::set<std::string>{}; };
    neighbours.noteTunnelHolders = [&noted](const std::vector<TunnelOwners::Owner>& owners) { noted = owners; };
    neighbours.forgetOldEndpoints = [](const std::set<std::string>&, const std::set<std::string>&) {};
    TunnelOwners owners(processes, neighbours);
    owners.refresh(std::nullopt, 0);

    std::map<int32_t, TunnelOwners::Owner> byPID;
    // Sorted by pid because the scan covers real processes, and the machine may have tunnel
    // holders of its own; a check on the number of owners would depend on them.
    for (const auto& owner : noted) byPID[owner.pid] = owner;
    ASSERT_TRUE(byPID.contains(clientProcess->pid()));
    EXPECT_EQ(byPID[clientProcess->pid()].path, client.string());
    EXPECT_EQ(byPID[clientProcess->pid()].signer, ProgramFolders::fileKey(client));
    EXPECT_FALSE(byPID.contains(daemonProcess->pid()));

    AppIdentity asked;
    // With nothing but the pid set, the match cannot come from a bundle or a team.
    asked.pid = clientProcess->pid();
    EXPECT_TRUE(owners.owns(asked));
}

}  // namespace
