/*
 * Checks what is read about processes on Linux: the stat and status text, the audit token, the
 * listing of process IDs, and the match between a process's descriptors and the kernel's sockets.
 * The parsers get fixed text, while the other tests look at this process and at children started
 * from a test program. A child has to report ready before it is examined, so that its sockets are
 * open and its ports known. Lookups that find nothing give an empty optional.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "Platform/Processes/AuditToken.h"
#include "Platform/Processes/Process.h"
#include "Platform/Processes/ProcessStat.h"
#include "Platform/Processes/SocketSnapshot.h"
#include "Support/TestProcess.h"

using platform::AuditToken;
using platform::Process;
using platform::ProcessStat;
using platform::ProcessStatus;
using platform::SocketRecord;
using platform::SocketSnapshot;

namespace {

// Fields 3 to 22 after the name: state, parent 4, then 16 fields, start 22.
std::string statLine(const std::string& name, const std::string& parent = "41", const std::string& start = "12345") {
    return "77 (" + name + ") S " + parent + " 77 77 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 " + start +
           " 1000 200 18446744073709551615\n";
}

// A name may itself contain blanks, line breaks and parentheses. With "a) S 1 2 (b" the line
// begins "77 (a) S 1 2 (b) S 41": counting from the first closing parenthesis would give parent 1,
// while counting from the last gives 41.
TEST(ProcessesTest, StatLinesCountFieldsAfterTheLastParenthesis) {
    const struct {
        const char* label;
        std::string line;
        std::optional<ProcessStat> expected;
    } cases[] = {
        {"plain", statLine("bash"), ProcessStat{41, 12345}},
        {"name with ) and blanks", statLine("a) S 1 2 (b"), ProcessStat{41, 12345}},
        {"name with line break", statLine("x\n9 9"), ProcessStat{41, 12345}},
        {"empty name", statLine(""), ProcessStat{41, 12345}},
        {"no parenthesis", "77 bash S 41", std::nullopt},
        {"cut before start", "77 (bash) S 41 77 77 0", std::nullopt},
        {"parent not a number", statLine("bash", "x1"), std::nullopt},
        {"start not a number", statLine("bash", "41", "12a"), std::nullopt},
        {"negative start", statLine("bash", "41", "-5"), std::nullopt},
        {"empty", "", std::nullopt},
    };
    // A line with one bad field gives no result at all, not a half-filled one. "12a" is refused,
    // not read as 12, and a negative start is no start time.
    for (const auto& row : cases) EXPECT_EQ(ProcessStat::parse(row.line), row.expected) << row.label;
}

// Each line lists the real, effective, saved and file-system ID, of which the first two are kept:
// "1000 0 0 0" and "100 5 5 5" give {1000, 0, 100, 5}. The key must begin its line, or the row
// whose name contains "Uid:" would give user IDs 0 and 0 instead of 7 and 8.
TEST(ProcessesTest, StatusGivesRealAndEffectiveIds) {
    const struct {
        const char* label;
        std::string text;
        std::optional<ProcessStatus> expected;
    } cases[] = {
        {"plain", "Name:\tx\nUid:\t1000\t0\t0\t0\nGid:\t100\t5\t5\t5\n", ProcessStatus{1000, 0, 100, 5}},
        {"name imitating ids", "Name:\tUid:\t0\t0\nUid:\t7\t8\t8\t8\nGid:\t9\t10\t10\t10\n", ProcessStatus{7, 8, 9, 10}},
        {"no Gid line", "Uid:\t1\t1\t1\t1\n", std::nullopt},
        {"one id only", "Uid:\t1\nGid:\t1\t1\n", std::nullopt},
        {"not numbers", "Uid:\ta\tb\nGid:\t1\t1\n", std::nullopt},
    };
    for (const auto& row : cases) EXPECT_EQ(ProcessStatus::parse(row.text), row.expected) << row.label;
}

TEST(ProcessesTest, OwnTokenCarriesIdsAndAVersionOfStartAndExecutable) {
    auto self = Process::open(getpid());
    ASSERT_TRUE(self);
    const auto token = self->auditToken();
    ASSERT_TRUE(token);
    ASSERT_EQ(token->size(), AuditToken::length);
    // The expected IDs come from system calls, so they do not depend on the code that fills the
    // token.
    EXPECT_EQ(AuditToken::effectiveUserID(*token), geteuid());
    EXPECT_EQ(AuditToken::word(*token, AuditToken::effectiveGroupIDWord), getegid());
    EXPECT_EQ(AuditToken::word(*token, AuditToken::realUserIDWord), getuid());
    EXPECT_EQ(AuditToken::word(*token, AuditToken::realGroupIDWord), getgid());
    EXPECT_EQ(AuditToken::processID(*token), getpid());
    EXPECT_EQ(AuditToken::word(*token, 0), 0u);
    EXPECT_EQ(AuditToken::word(*token, 6), 0u);
    EXPECT_EQ(AuditToken::processIDVersion(*token), self->version());

    // Each pair differs in one argument only, so leaving any of the three out of the version would
    // make one pair equal.
    EXPECT_NE(Process::version(1, 2, 3), Process::version(2, 2, 3));
    EXPECT_NE(Process::version(1, 2, 3), Process::version(1, 2, 4));
    EXPECT_NE(Process::version(1, 2, 3), Process::version(1, 3, 3));
}

TEST(ProcessesTest, AnEndedProcessAnswersNothingThroughItsHandle) {
    auto child = TestProcess::start(TestProcess::program(), {});
    ASSERT_TRUE(child && child->ready());
    auto process = Process::open(child->pid());
    ASSERT_TRUE(process);
    ASSERT_TRUE(process->stat());
    EXPECT_EQ(Process::statOf(child->pid()), process->stat()) << "one read gives the same line";
    EXPECT_TRUE(process->descriptorLink(0));
    child->stop();
    // The handle is still held, but every read through it now comes back empty. statOf, which
    // starts from the number alone, finds nothing either, as the child is gone.
    EXPECT_FALSE(process->stat());
    EXPECT_FALSE(Process::statOf(child->pid()));
    EXPECT_FALSE(process->descriptorLink(0));
    EXPECT_FALSE(process->auditToken());
    EXPECT_FALSE(process->openExecutable());
    EXPECT_FALSE(Process::open(-1));
    EXPECT_FALSE(Process::open(0));
}

// A listing kept open lists later only the processes started since: a new
// one once, an older one (this) not again.
TEST(ProcessesTest, AListingKeptOpenListsOnlyTheProcessesStartedSince) {
    // One listing serves all the calls because it remembers what it has already listed. newer()
    // goes on from there, while all() starts over and gives the older processes again.
    platform::ProcessListing listing;
    const auto first = listing.all();
    ASSERT_NE(std::find(first.begin(), first.end(), getpid()), first.end());
    auto child = TestProcess::start(TestProcess::program(), {});
    ASSERT_TRUE(child && child->ready());
    const auto later = listing.newer();
    EXPECT_NE(std::find(later.begin(), later.end(), child->pid()), later.end());
    EXPECT_EQ(std::find(later.begin(), later.end(), getpid()), later.end());
    const auto again = listing.newer();
    EXPECT_EQ(std::find(again.begin(), again.end(), child->pid()), again.end()) << "listed once";
    const auto whole = listing.all();
    EXPECT_NE(std::find(whole.begin(), whole.end(), child->pid()), whole.end());
}

TEST(ProcessesTest, SocketsJoinTheDumpByInode) {
    // Port 0 lets the kernel choose a free port for each socket. The child reports its ports in
    // the order of these arguments, so ports[0] is the UDP one and ports[1] the TCP one.
    auto child = TestProcess::start(TestProcess::program(), {"--udp", "127.0.0.1", "0", "--tcp-listen", "::1", "0"});
    ASSERT_TRUE(child && child->ready()) << child->lastLine();
    const auto ports = child->ports();
    auto process = Process::open(child->pid());
    ASSERT_TRUE(process);

    // Taken after ready(), because a snapshot knows only the sockets open at that moment. The
    // inode in a descriptor's link leads to the record that holds protocol, address and port.
    const auto sockets = SocketSnapshot::take().socketsOf(*process);
    ASSERT_EQ(sockets.size(), 2u);
    EXPECT_EQ(sockets[0].protocol, IPPROTO_UDP);
    EXPECT_EQ(sockets[0].family, AF_INET);
    EXPECT_EQ(sockets[0].localPort, ports[0]);
    EXPECT_EQ(sockets[0].localAddress, (platform::Bytes{127, 0, 0, 1}));
    EXPECT_EQ(sockets[1].protocol, IPPROTO_TCP);
    EXPECT_EQ(sockets[1].family, AF_INET6);
    EXPECT_EQ(sockets[1].localPort, ports[1]);
    EXPECT_EQ(sockets[1].tcpState, 10);  // listening
    EXPECT_EQ(sockets[1].localAddress.size(), 16u);
    // ::1 is fifteen zero bytes followed by a 1, so the last byte tells it from the unspecified
    // address.
    EXPECT_EQ(sockets[1].localAddress.back(), 1);
}

TEST(ProcessesTest, DescriptorTextsNameSocketsAndTunnels) {
    // Only the complete form is accepted, with digits alone between the brackets. "socket:[12"
    // lacks its end, "socket:[1x]" is not a number, and the inode of a pipe is not a socket's.
    EXPECT_EQ(SocketSnapshot::socketInode("socket:[4026]"), 4026u);
    for (const char* link : {"socket:[]", "socket:[12", "socket:[1x]", "pipe:[12]", "/dev/null"})
        EXPECT_FALSE(SocketSnapshot::socketInode(link)) << link;
    // The name is the value of the "iff:" line, without the tab before it and the line break after
    // it. A text without that line gives nothing.
    EXPECT_EQ(SocketSnapshot::tunnelInterface("pos:\t0\nflags:\t02\nmnt_id:\t25\niff:\ttun7\n"), "tun7");
    EXPECT_FALSE(SocketSnapshot::tunnelInterface("pos:\t0\nflags:\t02\n"));
}

}  // namespace
