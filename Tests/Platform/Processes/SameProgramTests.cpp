/*
 * Checks the search for running processes by the file they execute, using two blocked children and
 * this test program. Files are matched by identity and not by path, so another name for the file
 * finds the same processes, while a copy with equal contents does not. A process that has ended no
 * longer counts, even before it is reaped.
 */
#include "Platform/Processes/SameProgram.h"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>
#include <unistd.h>

#include "Support/BlockedChild.h"
#include "Support/TemporaryFolder.h"

namespace platform {
namespace {

bool holds(const std::vector<int32_t>& pids, pid_t pid) { return std::find(pids.begin(), pids.end(), pid) != pids.end(); }

TEST(SameProgram, FindsRunningProcessesOfOneFileWhateverItsPath) {
    BlockedChild first, second;
    ASSERT_GT(first.pid, 0);
    ASSERT_GT(second.pid, 0);
    testsupport::TemporaryFolder folder("same-program");
    const auto copy = folder.path() / "cat";
    std::filesystem::copy_file("/bin/cat", copy);

    // Debian's /bin is /usr/bin: one file under two names.
    const auto found = processesRunning("/usr/bin/cat");
    EXPECT_TRUE(holds(found, first.pid));
    EXPECT_TRUE(holds(found, second.pid));
    EXPECT_FALSE(holds(processesRunning(copy), first.pid)) << "a copy is another file";

    first.end();
    first.awaitExit();  // ended, not yet reaped
    EXPECT_FALSE(processRuns(first.pid));
    const auto after = processesRunning("/bin/cat");
    EXPECT_FALSE(holds(after, first.pid));
    EXPECT_TRUE(holds(after, second.pid));
}

TEST(SameProgram, ThisProcessIsNoOtherInstance) {
    EXPECT_FALSE(holds(otherInstancesOfThisProgram(), ::getpid()));
    // This path leads to the test's own executable, so the search does find this process;
    // otherInstancesOfThisProgram has to leave it out itself.
    EXPECT_TRUE(holds(processesRunning("/proc/self/exe"), ::getpid()));
    EXPECT_TRUE(processRuns(::getpid()));
    // Neither number names a single process; kill() would take them for whole groups of processes.
    EXPECT_FALSE(processRuns(0));
    EXPECT_FALSE(processRuns(-1));
}

}  // namespace
}  // namespace platform
