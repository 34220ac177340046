/*
 * Checks how an AppIdentity is made from a process's audit token, how the cache keeps and drops
 * identities, and what texts and flags an identity gives. A token stands for a 64-bit process key;
 * fromToken leaves its result in the cache, from where cached gives it back without computing
 * anything. Tests of the token use the running test program itself, while those of the table store
 * made-up identities by key.
 */
#include "FenwardenFilter/ProgramIdentity/AppIdentity.h"

#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FenwardenFilter/ProgramIdentity/ProgramFiles.h"
#include "FenwardenFilter/ProgramIdentity/TunnelOwners.h"
#include "Platform/Dispatch/ManualTimeScope.h"
#include "Platform/Processes/AuditToken.h"
#include "Platform/Processes/Process.h"

using fenwarden::AppIdentity;
using fenwarden::ProgramFiles;

namespace {

// Same layout as AppIdentity::process: the process id in the upper half and the version, here
// always 7, in the lower, so id 3 gives 0x0000000300000007.
uint64_t keyOf(int32_t pid) { return uint64_t(uint32_t(pid)) << 32 | 7; }

AppIdentity named(std::string path) {
    AppIdentity identity;
    identity.path = std::move(path);
    return identity;
}

TEST(AppIdentityTest, OnlyA32ByteTokenIsRead) {
    AppIdentity::Cache cache;
    ProgramFiles files(platform::CodeIdentity::Anchors::standard());
    const auto real = platform::Process::open(getpid())->auditToken().value();
    // No token, one of 31 bytes and one of 33: each gives an empty identity and leaves the cache
    // untouched.
    for (const auto& token : std::vector<std::optional<platform::Bytes>>{
             std::nullopt, platform::Bytes(real.begin(), real.end() - 1), [&] {
                 auto longer = real;
                 longer.push_back(0);
                 return longer;
             }()}) {
        const auto identity = AppIdentity::fromToken(token, cache, files);
        EXPECT_FALSE(identity.shown() || identity.key() || identity.program() || identity.pid || identity.euid);
        EXPECT_FALSE(identity.isApple || identity.isTunnelProvider || identity.appCarriesTunnelProvider);
        EXPECT_FALSE(AppIdentity::cached(token, cache));
    }
    EXPECT_EQ(cache.size(), 0u);
}

TEST(AppIdentityTest, ProcessKeyIsIdAboveVersion) {
    EXPECT_EQ(AppIdentity::process(platform::AuditToken::make(0, 0x1234, 0xABCD)), 0x000012340000ABCDull);
    // The id of -1 fills the upper half with ones and doesn't spill into the version.
    EXPECT_EQ(AppIdentity::process(platform::AuditToken::make(0, -1, 1)), 0xFFFFFFFF00000001ull);
}

TEST(AppIdentityTest, CachedComputesNothingAndThenGivesTheStoredIdentity) {
    AppIdentity::Cache cache;
    ProgramFiles files(platform::CodeIdentity::Anchors::standard());
    const auto token = platform::Process::open(getpid())->auditToken();
    EXPECT_FALSE(AppIdentity::cached(token, cache));
    EXPECT_EQ(cache.size(), 0u);
    const auto identity = AppIdentity::fromToken(token, cache, files);
    // Needed for the next comparison, which two missing signers would also pass.
    ASSERT_TRUE(identity.signer);
    EXPECT_EQ(AppIdentity::cached(token, cache)->signer, identity.signer);
    EXPECT_EQ(cache.size(), 1u);
}

TEST(AppIdentityTest, ThreadsThatMissTogetherAgreeOnTheIdentity) {
    AppIdentity::Cache cache;
    ProgramFiles files(platform::CodeIdentity::Anchors::standard());
    const auto token = platform::Process::open(getpid())->auditToken();
    std::vector<std::optional<std::string>> signers(4);
    std::vector<std::thread> threads;
    for (size_t index = 0; index < signers.size(); ++index) {
        threads.emplace_back([&, index] {
            // Each thread writes its own slot of a vector sized beforehand, so no lock is needed;
            // the slots are read only after the joins.
            for (int round = 0; round < 20; ++round) signers[index] = AppIdentity::fromToken(token, cache, files).signer;
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& signer : signers) EXPECT_EQ(signer, signers.front());
    EXPECT_TRUE(signers.front());
    EXPECT_EQ(cache.size(), 1u);
}

// The table prunes on a store that finds more than 1000 entries, so the 1001st goes in as is and
// the 1002nd prunes. If more than 750 survive, all of them are dropped.
TEST(AppIdentityTest, AStoreIntoAFullTablePrunesAndPastTheBoundEmptiesIt) {
    platform::ManualTimeScope time;
    const auto now = time.clock().now();
    const struct {
        const char* label;
        int32_t running;  // processes 1 to this still run
        size_t after;
    } cases[] = {
        {"750 survivors stay", 750, 751},
        {"751 survivors: emptied", 751, 1},
    };
    for (const auto& row : cases) {
        AppIdentity::Cache cache([&](int32_t pid) { return pid <= row.running; });
        for (int32_t pid = 1; pid <= 1000; ++pid) cache.store(named("p"), keyOf(pid), std::nullopt);
        cache.store(named("p"), keyOf(1001), std::nullopt);
        EXPECT_EQ(cache.size(), 1001u) << row.label << ": 1000 entries take one more unpruned";
        // Process 5000 counts as ended here, yet its entry stays: pruning comes before the new
        // entry is put in.
        cache.store(named("new"), keyOf(5000), std::nullopt);
        EXPECT_EQ(cache.size(), row.after) << row.label;
        EXPECT_EQ(cache.lookup(keyOf(5000))->path, "new") << row.label;
    }

    AppIdentity::Cache cache([](int32_t) { return true; });
    // The first 300 are stale by a second. Pruning leaves 1001 - 300 = 701, which is within the
    // bound of 750, and the new one makes 702.
    for (int32_t pid = 1; pid <= 1001; ++pid)
        cache.store(named("p"), keyOf(pid), pid <= 300 ? std::optional(now.adding(-1)) : std::nullopt);
    cache.store(named("new"), keyOf(5000), std::nullopt);
    EXPECT_EQ(cache.size(), 702u) << "stale entries pruned, 701 running survive";
}

TEST(AppIdentityTest, AnEntryStaleByASecondIsComputedAgain) {
    platform::ManualTimeScope time;
    AppIdentity::Cache cache;
    cache.store(named("brief"), keyOf(3), time.clock().now().adding(5));
    cache.store(named("lasting"), keyOf(4), std::nullopt);
    time.advance(5);
    // At the moment of its date an entry is still good; it is gone a second later.
    EXPECT_TRUE(cache.lookup(keyOf(3)));
    time.advance(1);
    EXPECT_FALSE(cache.lookup(keyOf(3)));
    // The failed lookup also removed the stale entry.
    EXPECT_EQ(cache.size(), 1u);
    time.advance(1e6);
    // An entry without a date doesn't go stale with time.
    EXPECT_TRUE(cache.lookup(keyOf(4)));
}

TEST(AppIdentityTest, DerivedTextsAndFlags) {
    fenwarden::TunnelOwners owners;  // finds no owners
    // The rows expect no identity to be the program's own, the teamed one included, so the test
    // program must have no team.
    ASSERT_FALSE(AppIdentity::ownTeam()) << "the test program is no installed program";
    struct Row {
        const char* label;
        AppIdentity identity;
        std::optional<std::string> shown, key, program;
        bool foreignRoot, holdsTunnel, holdsTunnelSandboxed;
    };
    const auto with = [](auto change) {
        AppIdentity identity;
        change(identity);
        return identity;
    };
    // The texts fall back in order: shown takes bundle, identifier, path, then the told
    // identifier; key leaves out the told one, and program leaves out the bundle too. With b, id
    // and /p set, shown and key give b and program gives id.
    const Row rows[] = {
        {"empty", {}, {}, {}, {}, false, false, false},
        {"told only", with([](AppIdentity& i) { i.toldIdentifier = "t"; }), "t", {}, {}, false, false, false},
        {"path only", with([](AppIdentity& i) { i.path = "/p"; }), "/p", "/p", "/p", false, false, false},
        {"identifier and path", with([](AppIdentity& i) { i.identifier = "id"; i.path = "/p"; }), "id", "id", "id",
         false, false, false},
        {"bundle wins", with([](AppIdentity& i) { i.bundle = "b"; i.identifier = "id"; i.path = "/p"; }), "b", "b", "id",
         false, false, false},
        {"root, unsigned", with([](AppIdentity& i) { i.euid = 0; i.path = "/p"; }), "/p", "/p", "/p", true, false, true},
        {"root, teamed", with([](AppIdentity& i) { i.euid = 0; i.team = "T"; }), {}, {}, {}, true, false, true},
        {"root, system", with([](AppIdentity& i) { i.euid = 0; i.isApple = true; }), {}, {}, {}, false, false, false},
        {"user", with([](AppIdentity& i) { i.euid = 1000; }), {}, {}, {}, false, false, false},
        {"tunnel provider", with([](AppIdentity& i) { i.euid = 1000; i.isTunnelProvider = true; }), {}, {}, {}, false,
         true, true},
        {"system tunnel provider", with([](AppIdentity& i) { i.isTunnelProvider = i.isApple = true; }), {}, {}, {},
         false, false, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.identity.shown(), row.shown) << row.label;
        EXPECT_EQ(row.identity.key(), row.key) << row.label;
        EXPECT_EQ(row.identity.program(), row.program) << row.label;
        EXPECT_EQ(row.identity.isForeignRoot(), row.foreignRoot) << row.label;
        // With no owners found, the answer rests on the identity: a tunnel provider that isn't the
        // system's holds a tunnel, and under a sandbox a root process that isn't the system's
        // counts too.
        EXPECT_EQ(row.identity.holdsTunnel(false, owners), row.holdsTunnel) << row.label;
        EXPECT_EQ(row.identity.holdsTunnel(true, owners), row.holdsTunnelSandboxed) << row.label;
        EXPECT_FALSE(row.identity.isOwn()) << row.label;
    }
}

}  // namespace
