#include "Platform/Processes/OpenProcesses.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/Processes/AuditToken.h"
#include "Platform/Processes/Process.h"
#include "Platform/Processes/SocketSnapshot.h"
#include "Support/TemporaryFolder.h"
#include "Support/TestProcess.h"

using platform::AuditToken;
using platform::OpenProcesses;
using platform::Process;
using platform::SocketSnapshot;

namespace {

struct HeldSocket {
    int descriptor = -1;
    uint64_t inode = 0;
};

// The one socket a process holds.
HeldSocket socketOf(const Process& process) {
    for (const auto& [descriptor, link] : process.descriptorLinks()) {
        if (const auto inode = SocketSnapshot::socketInode(link)) return {descriptor, *inode};
    }
    return {};
}

}  // namespace

// The kept process answers for itself only: its token follows an exec, and
// once it ended, or when another start time is asked for, nothing is found
// and it counts as ended; one that only does not hold the socket there runs.
TEST(OpenProcessesTest, AnswersForTheProcessOpenedWithItsCurrentToken) {
    testsupport::TemporaryFolder folder("open-processes");
    const auto copy = folder.path() / "copy";
    ASSERT_TRUE(TestProcess::copyTo(copy));
    auto child = TestProcess::start(TestProcess::program(), {"--udp", "127.0.0.1", "0"});
    ASSERT_TRUE(child && child->ready()) << child->lastLine();
    auto process = Process::open(child->pid());
    ASSERT_TRUE(process);
    const auto started = process->started();
    const auto socket = socketOf(*process);
    ASSERT_TRUE(started && socket.inode != 0);
    const uint32_t user = geteuid();
    const std::vector<int> descriptors = {0, 1, socket.descriptor + 1, socket.descriptor};

    OpenProcesses processes;
    const auto held = processes.holding(child->pid(), *started, descriptors, socket.inode, user);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->descriptor, socket.descriptor);
    EXPECT_EQ(held->started, *started);
    EXPECT_EQ(held->token, process->auditToken());
    EXPECT_FALSE(processes.holding(child->pid(), *started, std::vector<int>{0, 1}, socket.inode, user))
        << "not on those descriptors";
    EXPECT_FALSE(processes.ended(child->pid(), *started));
    EXPECT_FALSE(processes.holding(child->pid(), *started + 1, descriptors, socket.inode, user))
        << "another process under the same id";
    EXPECT_TRUE(processes.ended(child->pid(), *started + 1));
    EXPECT_TRUE(processes.holding(child->pid(), *started, descriptors, socket.inode, user));

    // The socket stays open across the exec; the token names the new program.
    ASSERT_TRUE(child->execInto(copy));
    const auto afterExec = processes.holding(child->pid(), *started, descriptors, socket.inode, user);
    ASSERT_TRUE(afterExec);
    EXPECT_NE(AuditToken::processIDVersion(afterExec->token), AuditToken::processIDVersion(held->token));
    EXPECT_EQ(afterExec->token, Process::open(child->pid())->auditToken());

    child->stop();
    EXPECT_FALSE(processes.holding(child->pid(), *started, descriptors, socket.inode, user));
    EXPECT_TRUE(processes.ended(child->pid(), *started));
}
