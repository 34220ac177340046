/*
 * Checks SystemProcesses against the running system, using the test's own process and helper
 * children whose parent, user and path are known. Start times are built from the boot time plus
 * the ticks since boot, so the last test covers how BootTime::pin keeps one boot reading in a
 * file. Without that, a stepped clock would move the start time of a process, and comparisons by
 * id and start time would fail.
 */
#include "FenwardenFilter/ProgramIdentity/ProcessTable.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "Platform/Processes/AuditToken.h"
#include "Platform/Processes/BootTime.h"
#include "Platform/Processes/Process.h"
#include "Support/TestProcess.h"

using fenwarden::SystemProcesses;
using platform::BootTime;

namespace {

class ProcessTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = std::filesystem::temp_directory_path() /
                 ("fenwarden-process-table-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
    }
    // The folder is emptied after each test, so a pinned boot time cannot reach the next one.
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::filesystem::path folder;
    SystemProcesses table;
};

TEST_F(ProcessTableTest, AChildIsKnownByParentUserAndStartUntilItEnds) {
    auto child = TestProcess::start(TestProcess::program(), {});
    ASSERT_TRUE(child && child->ready());
    const auto info = table.bsdInfo(child->pid());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->parent, getpid());
    EXPECT_EQ(info->euid, geteuid());
    EXPECT_EQ(info->started, platform::Process::open(child->pid())->started());

    EXPECT_TRUE(table.isRunning(child->pid(), info->started));
    EXPECT_FALSE(table.isRunning(child->pid(), info->started + 1));  // a later process with the id
    // Ids of zero and below are refused even with a start time that belongs to a real process.
    EXPECT_FALSE(table.isRunning(0, info->started));
    EXPECT_FALSE(table.isRunning(-1, info->started));

    child->stop();
    EXPECT_FALSE(table.bsdInfo(child->pid()));
    EXPECT_FALSE(table.isRunning(child->pid(), info->started));
    EXPECT_FALSE(table.auditToken(child->pid()));
}

TEST_F(ProcessTableTest, StartTimesAreMicrosecondsSinceTheEpochNearNow) {
    const auto info = table.bsdInfo(getpid());
    ASSERT_TRUE(info);
    const auto stat = platform::Process::open(getpid())->stat();
    // The multiplication comes before the division to keep the fraction: at 100 ticks a second,
    // 250 ticks are 2'500'000 microseconds, while dividing first would give 2'000'000.
    EXPECT_EQ(info->started, BootTime::seconds() * 1'000'000 + stat->startTicks * 1'000'000 / sysconf(_SC_CLK_TCK));
    const uint64_t now = uint64_t(time(nullptr)) * 1'000'000;
    // Two seconds of slack allow for clocks read in whole seconds. With the lower bound of one
    // year, a value in the wrong unit would fall outside.
    EXPECT_LE(info->started, now + 2'000'000);
    EXPECT_GT(info->started, now - uint64_t(3600) * 24 * 365 * 1'000'000);
}

TEST_F(ProcessTableTest, PathIsTheExecutableOfTheProcessNowHoldingTheId) {
    const auto copy = folder / "runner";
    ASSERT_TRUE(TestProcess::copyTo(copy));
    auto child = TestProcess::start(copy, {});
    ASSERT_TRUE(child && child->ready());
    const auto token = table.auditToken(child->pid());
    ASSERT_TRUE(token);
    const auto version = platform::AuditToken::processIDVersion(*token);
    EXPECT_EQ(table.path(child->pid(), std::nullopt), copy.string());
    EXPECT_EQ(table.path(child->pid(), version), copy.string());
    // A version that does not match still gets the path: the answer is for whoever holds the id
    // now.
    EXPECT_EQ(table.path(child->pid(), *version + 1), copy.string());
    EXPECT_EQ(platform::AuditToken::processID(*token), child->pid());
    child->stop();
    EXPECT_FALSE(table.path(child->pid(), version));
}

TEST_F(ProcessTableTest, BootTimeIsPinnedPerBoot) {
    EXPECT_EQ(BootTime::pin(folder, "boot-a", 1000), 1000u);
    EXPECT_EQ(BootTime::pin(folder, "boot-a", 1007), 1000u) << "the clock stepped: the first reading holds";
    EXPECT_EQ(BootTime::pin(folder, "boot-b", 2000), 2000u) << "another boot";
    EXPECT_EQ(BootTime::pin(folder, "boot-b", 2001), 2000u);

    // Each of these counts as no pin at all, so the reading passed in is returned.
    for (const char* broken : {"", "{", "[]", R"({"bootID":"boot-c","btime":-4})", R"({"bootID":"boot-c"})"}) {
        std::ofstream(folder / BootTime::pinFileName) << broken;
        EXPECT_EQ(BootTime::pin(folder, "boot-c", 3000), 3000u) << broken;
    }
    // With nowhere to store the pin, the reading is still returned, and the folder is not created.
    EXPECT_EQ(BootTime::pin(folder / "missing", "boot-d", 4000), 4000u);
    EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
}

}  // namespace
