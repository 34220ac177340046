/*
 * Checks how Lineage walks from a process up to its launchers, nearest first, and what it keeps
 * between walks: chains in memory, chains in a file, and the identities of examined programs. Most
 * tests run over a FakeProcessTable, which Lineage reads live, so a test can change a process
 * between two calls and see whether the answer came from memory or from a new walk. The last test
 * does the same with real child processes and the standard neighbours.
 */
#include "FenwardenFilter/ProgramIdentity/Lineage.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FakeProcessTable.h"
#include "Platform/Storage/Files.h"
#include "Support/Numbered.h"
#include "Support/TestProcess.h"

using fenwarden::AppIdentity;
using fenwarden::Forebear;
using fenwarden::LaunchedProgram;
using fenwarden::LaunchedQuery;
using fenwarden::Lineage;
using testsupport::numbered;
namespace fs = std::filesystem;

namespace {

// Programs are named by their file name: "/apps/com.shell" is "com.shell".
class LineageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps test runs that overlap from sharing a folder.
        folder = fs::temp_directory_path() / ("fenwarden-lineage-" + std::to_string(getpid()));
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }

    // `cached` never has an answer, so identities come from `examine`, which counts its calls per
    // path. Calling make() twice in a test gives two objects with separate memories over the same
    // table and the same file.
    Lineage make() {
        Lineage::Neighbours neighbours;
        neighbours.examine = [this](const std::string& path) {
            ++examined[path];
            AppIdentity identity;
            identity.identifier = fs::path(path).filename().string();
            identity.path = path;
            return identity;
        };
        neighbours.cached = [](const platform::Bytes&) { return std::nullopt; };
        neighbours.isAllowedClient = [this](const std::string& key) { return allowedClients.contains(key); };
        neighbours.runsOwnCode = [this](int32_t pid, std::optional<uint32_t>, const std::optional<std::string>&) {
            return ownPIDs.contains(pid);
        };
        neighbours.writeFile = [](platform::ByteSpan bytes, const fs::path& url) {
            return platform::writeFileAtomically(url, bytes);
        };
        return Lineage(table, folder / "lineage.json", neighbours);
    }

    // Process `pid` running "/apps/<name>", started at `pid` seconds, so parents start first.
    void add(int32_t pid, int32_t parent, const std::string& name) {
        // The token version is the pid plus 7: process 40 has version 47, the number a test passes
        // to forebears() to name that exact instance.
        table.add(pid, {parent, uint64_t(pid) * 1'000'000, "/apps/" + name, uint32_t(pid) + 7});
    }

    static std::vector<std::string> names(const std::vector<Forebear>& chain) {
        std::vector<std::string> names;
        for (const auto& forebear : chain) names.push_back(forebear.identifier.value_or("?"));
        return names;
    }

    fs::path folder;
    FakeProcessTable table;
    // Calls of `examine` per path. A count that stays at 1 over two walks shows that the identity
    // was remembered.
    std::map<std::string, int> examined;
    std::set<std::string> allowedClients;
    std::set<int32_t> ownPIDs;
};

TEST_F(LineageTest, TheKernelAndInitHaveNoChainAndInitsChildIsRememberedButNotSaved) {
    add(1, 0, "init");
    add(40, 1, "com.daemon");
    Lineage lineage = make();
    EXPECT_TRUE(lineage.forebears(0, std::nullopt).empty());
    EXPECT_TRUE(lineage.forebears(1, std::nullopt).empty());
    // Its parent is init, which is not reported as a forebear, so the chain is empty. It is
    // remembered all the same, unlike the answers for 0 and 1, which is why the count below is 1.
    EXPECT_TRUE(lineage.forebears(40, 47).empty());
    EXPECT_EQ(lineage.chainCount(), 1u);
    lineage.save();
    // An empty chain is not written, and with nothing else to write save() leaves no file behind.
    EXPECT_FALSE(fs::exists(folder / "lineage.json"));
}

TEST_F(LineageTest, AWalkStopsAtAReusedParentAndAtAProcessThatExitsMidWalk) {
    add(10, 1, "com.shell");
    add(20, 10, "com.child");
    add(30, 20, "com.grandchild");
    {
        Lineage lineage = make();
        EXPECT_EQ(names(lineage.forebears(30, std::nullopt)), (std::vector<std::string>{"com.child", "com.shell"}));
    }
    {
        // Process 20 exited; a younger process took its id.
        table.add(20, {10, 31'000'000, "/apps/com.other", 1});
        // Process 30 started at 30 s, but the holder of id 20 started at 31 s. A parent cannot be
        // younger than its child, so the walk stops before naming com.other. A new Lineage is
        // needed, as the first one remembers the old chain.
        Lineage lineage = make();
        EXPECT_TRUE(lineage.forebears(30, std::nullopt).empty());
    }
    {
        // Process 20 answers its first read, then is gone before the second.
        add(20, 10, "com.child");
        // The first read finds one answer left and gives it, the second finds none. The walk must
        // then leave the half-read process out instead of reporting a name it could not confirm.
        table.vanishAfter(20, 1);
        Lineage lineage = make();
        EXPECT_TRUE(lineage.forebears(30, std::nullopt).empty());
    }
}

TEST_F(LineageTest, AWalkTakesSixteenLinksAndAnAncestorsStoredChainEndsTheNext) {
    add(2, 1, "p0");
    // Process n runs p(n-2) and is the child of process n-1, so 22 runs p20 and its parent 21 runs
    // p19.
    for (int32_t pid = 3; pid <= 22; ++pid) add(pid, pid - 1, numbered("p", pid - 2));
    Lineage lineage = make();
    const auto chain = lineage.forebears(22, std::nullopt);
    // Process 22 has twenty ancestors below init, 21 down to 2. Sixteen links reach from 21 (p19)
    // to 6 (p4), and the rest are cut off.
    ASSERT_EQ(chain.size(), 16u);
    EXPECT_EQ(chain.front().identifier, "p19");
    EXPECT_EQ(chain.back().identifier, "p4");

    // A sibling's walk stops at its parent, remembered from the first walk,
    // and takes that parent's chain as it was then.
    add(23, 21, "sibling");
    // Process 20 was p18. A walk that went on past the parent would now find the new name in its
    // place.
    table.processes[20].path = "/apps/renamed";
    const auto sibling = lineage.forebears(23, std::nullopt);
    // The parent p19 and the fifteen links remembered for it, p18 to p4, again make sixteen.
    ASSERT_EQ(sibling.size(), 16u);
    EXPECT_EQ(sibling[0].identifier, "p19");
    EXPECT_EQ(sibling[1].identifier, "p18");
    EXPECT_EQ(examined.count("/apps/renamed"), 0u);
}

TEST_F(LineageTest, AProgramFileIsExaminedOncePerVersion) {
    // A real file, because the test changes its modification time below.
    const fs::path program = folder / "com.tool";
    std::ofstream(program) << "one";
    table.add(10, {1, 10'000'000, program.string(), 1});
    table.add(11, {10, 11'000'000, "/apps/a", 2});
    table.add(12, {10, 12'000'000, "/apps/b", 3});
    Lineage lineage = make();
    lineage.forebears(11, std::nullopt);
    table.processes[10].version = 9;  // a different instance key, so the walk runs again
    // Process 10 is looked at again under its new key, but its program file has not changed, so
    // the count of examinations stays at 1.
    lineage.forebears(12, std::nullopt);
    EXPECT_EQ(examined[program.string()], 1);

    // The content stays the same: a new modification time is enough to make the file count as
    // another version. The token version changes too, so that the stored chain of process 10 does
    // not answer first.
    fs::last_write_time(program, fs::last_write_time(program) + std::chrono::seconds(5));
    table.add(13, {10, 13'000'000, "/apps/c", 4});
    table.processes[10].version = 10;
    EXPECT_EQ(names(lineage.forebears(13, std::nullopt)), std::vector<std::string>{"com.tool"});
    EXPECT_EQ(examined[program.string()], 2);
}

TEST_F(LineageTest, SavedChainsComeBackOnceForProcessesStillRunning) {
    add(10, 1, "com.shell");
    add(20, 10, "com.child");
    add(30, 10, "com.gone");
    {
        Lineage lineage = make();
        // 27 is the version that add() gave process 20, and the same instance is asked for again
        // after loading.
        lineage.forebears(20, 27);
        lineage.forebears(30, std::nullopt);
        lineage.save();
    }
    // The chain of process 30 is in the file, but its process is gone by the time of loading, so
    // it is dropped.
    table.remove(30);
    // A new object with an empty memory: what it knows after load() can only come from the file.
    Lineage lineage = make();
    lineage.load();
    // load() uses the file up, so the same chains cannot be loaded a second time.
    EXPECT_FALSE(fs::exists(folder / "lineage.json"));
    EXPECT_EQ(lineage.chainCount(), 1u);
    table.processes[10].path = "/apps/renamed";  // a fresh walk would see this
    EXPECT_EQ(names(lineage.forebears(20, 27)), std::vector<std::string>{"com.shell"});
}

TEST_F(LineageTest, LoadingKeepsTheFirst2000AndNeverReplacesAKnownChain) {
    // Builds one saved chain in the form load() reads. `started` follows the same rule as add(),
    // pid times 1'000'000, so that the entry matches a process in the table.
    const auto entry = [](int32_t pid, const std::string& name) {
        nlohmann::json saved;
        saved["key"] = {{"pid", pid}, {"started", uint64_t(pid) * 1'000'000}};
        saved["chain"] = nlohmann::json::array({Forebear{name, std::nullopt}});
        return saved;
    };
    add(5, 1, "com.launcher");
    add(6, 5, "com.known");
    // The entry for process 6 comes first, so it takes one of the 2000 places even though it is
    // then refused.
    nlohmann::json entries = nlohmann::json::array({entry(6, "stale")});
    for (int32_t pid = 100; pid < 2600; ++pid) {
        add(pid, 1, "p");
        entries.push_back(entry(pid, "saved"));
    }
    // The temporary stream closes at the end of the statement, so the whole text is on disk before
    // load() reads it.
    std::ofstream(folder / "lineage.json") << entries.dump();

    Lineage lineage = make();
    // This walk has to come before load(): it makes 6 and its parent 5 known, so the file's
    // "stale" chain meets one that already exists.
    EXPECT_EQ(names(lineage.forebears(6, std::nullopt)), std::vector<std::string>{"com.launcher"});
    lineage.load();
    EXPECT_EQ(lineage.chainCount(), 2u + 2000u - 1u);  // 6 and 5 known; 6 of the file not taken
    EXPECT_EQ(names(lineage.forebears(6, std::nullopt)), std::vector<std::string>{"com.launcher"});
    // The 2000 places hold process 6 and the 1999 ids from 100 to 2098, so 2098 is the last one
    // taken.
    EXPECT_EQ(names(lineage.forebears(2098, std::nullopt)), std::vector<std::string>{"saved"});
    // Process 2099 is a child of init, so a new walk gives an empty chain where a loaded one would
    // say "saved".
    EXPECT_TRUE(lineage.forebears(2099, std::nullopt).empty());  // beyond the 2000 taken: walked afresh
}

TEST_F(LineageTest, AFileOfAnyBytesIsDeletedAndChangesNothing) {
    for (const std::string bytes : {"", "{", "[1,2]", "{\"key\":{}}", "[{\"key\":{\"pid\":\"x\"},\"chain\":[]}]",
                                    "[{\"key\":{\"pid\":5,\"started\":-1},\"chain\":[]}]", "\xff\xfe\x00"}) {
        // load() deletes the file whatever it holds, so each round writes it again.
        std::ofstream(folder / "lineage.json", std::ios::binary) << bytes;
        Lineage lineage = make();
        lineage.load();
        EXPECT_EQ(lineage.chainCount(), 0u) << bytes;
        EXPECT_FALSE(fs::exists(folder / "lineage.json")) << bytes;
    }
}

TEST_F(LineageTest, LaunchedProgramsNameTheirLauncherAndWhyTheyAreExempt) {
    add(10, 1, "com.launcher");
    add(11, 10, "com.launcher.helper");  // fits the entry itself: a launcher, never listed
    add(12, 10, "com.plain");
    add(13, 12, "com.excepted");
    add(14, 10, "com.client");
    add(15, 10, "com.own");
    add(16, 1, "com.unrelated");
    allowedClients = {"com.client"};
    ownPIDs = {15};
    Lineage lineage = make();
    // Without launcher entries in the query nothing is listed, however many processes run.
    EXPECT_TRUE(lineage.launchedPrograms(LaunchedQuery{}).empty());

    // The second member maps a launcher to the programs excepted under it. Process 13 is a child
    // of com.plain, two links from the launcher, and still names com.launcher, not its direct
    // parent.
    const auto listed = lineage.launchedPrograms(
        LaunchedQuery{{"com.launcher"}, {{"com.launcher", {"com.excepted"}}}});
    const Forebear launcher{"com.launcher", std::nullopt};
    const auto program = [](const std::string& name) { return Forebear{name, std::nullopt}; };
    // The order is part of the expectation: it follows the process ids 12 to 15. The launcher, its
    // helper and the unrelated program are missing. The last member is the reason for the
    // exemption, or nothing.
    EXPECT_EQ(listed, (std::vector<LaunchedProgram>{
                          {program("com.plain"), "/apps/com.plain", "com.launcher", launcher, std::nullopt},
                          {program("com.excepted"), "/apps/com.excepted", "com.launcher", launcher, "excepted"},
                          {program("com.client"), "/apps/com.client", "com.launcher", launcher, "client"},
                          {program("com.own"), "/apps/com.own", "com.launcher", launcher, "own"},
                      }));
}

}  // namespace

namespace {

// Copies A, B and C of the helper, A launching B launching C.
TEST(LineageProcessTest, ARealFamilyHasItsLaunchersNearestFirst) {
    const fs::path folder = fs::temp_directory_path() / ("fenwarden-lineage-family-" + std::to_string(getpid()));
    fs::create_directories(folder);
    const fs::path a = folder / "launcher-a", b = folder / "launcher-b", c = folder / "launcher-c";
    ASSERT_TRUE(TestProcess::copyTo(a) && TestProcess::copyTo(b) && TestProcess::copyTo(c));
    {
        // Each copy starts the next with the arguments that remain, and the innermost reports its
        // process id, which is then read through ports().
        auto family = TestProcess::start(a, {"--launch", b.string(), "--launch", c.string(), "--pid"});
        ASSERT_TRUE(family && family->ready()) << (family ? family->lastLine() : "not started");
        const int32_t youngest = family->ports().at(0);

        const fenwarden::SystemProcesses processes;
        Lineage::Neighbours neighbours = Lineage::standardNeighbours();
        neighbours.isAllowedClient = [](const std::string&) { return false; };
        // No file is given for the chains, unlike in make().
        Lineage lineage(processes, std::nullopt, neighbours);
        const auto chain = lineage.forebears(youngest, std::nullopt);
        // The chain may be longer than two, as the test program and whatever started it come after
        // launcher-a.
        ASSERT_GE(chain.size(), 2u);
        // The standard neighbours identify these copies by their full path, not by file name as
        // make() does.
        EXPECT_EQ(chain[0].identifier, b.string());
        EXPECT_EQ(chain[1].identifier, a.string());

        const auto listed = lineage.launchedPrograms(LaunchedQuery{{a.string()}, {}});
        std::vector<std::string> files;
        for (const auto& program : listed) {
            files.push_back(program.file.value_or("?"));
            EXPECT_EQ(program.launchedBy.identifier, a.string());
            EXPECT_EQ(program.exempt, std::nullopt);
        }
        std::sort(files.begin(), files.end());  // process ids may wrap between the two
        EXPECT_EQ(files, (std::vector<std::string>{b.string(), c.string()}));
        // The programs are stopped before their files are removed.
        family->stop();
    }
    fs::remove_all(folder);
}

}  // namespace
